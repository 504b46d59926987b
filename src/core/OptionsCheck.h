#pragma once

#include <chrono>
#include <cstddef>

#include "veltrana/VeltranaOptions.h"

namespace veltrana {

/// The longest time-out or interval a setting may hold (1 day). Every wait
/// the kit arms is now + a setting on a nanosecond clock, and the retry
/// back-off doubles its wait once past the cap: bounded here, none of that
/// can overflow.
inline constexpr std::chrono::milliseconds kMaximumOptionDuration = std::chrono::hours(24);
/// The largest count a setting may hold (1,000,000): the most a bounded set
/// of the kit keeps. The largest, a set of message ids, is written to one
/// keychain item of about 50 bytes per id, 50 MB at this bound, well inside
/// what the store holds in one item.
inline constexpr std::size_t kMaximumOptionCount = 1'000'000;

/// Refuses options the kit cannot work with, before anything is made from
/// them: throws std::invalid_argument whose text begins with
/// "VeltranaOptions: " and the setting's name, then the rule (never a
/// secret's value). Checked:
/// - the obfuscation salt is not empty;
/// - the shared key is 16, 24 or 32 bytes long (its length alone is named);
/// - the base UUID is not the nil UUID;
/// - the keychain services of the session, the message ids and the mesh list
///   are not empty, and differ from each other and from the six services of
///   the Signal state (a wipe empties a whole service, so two uses of one
///   name would erase each other);
/// - the message-id save window is from 0 to 5 s; every other time-out and
///   interval is from 1 ms to kMaximumOptionDuration, and the retry back-off
///   cap is at least the rescan interval;
/// - every bound on a kept set or queue is from 1 to kMaximumOptionCount;
///   the connection limit is from 0 (every peer refused) to
///   kMaximumOptionCount.
void checkOptions(const VeltranaOptions& options);

}  // namespace veltrana
