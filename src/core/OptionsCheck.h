#pragma once

#include "veltrana/VeltranaOptions.h"

namespace veltrana {

/// Refuses options the kit cannot work with, before anything is made from
/// them: throws std::invalid_argument whose text names the setting and the
/// rule (never a secret's value). Checked:
/// - the obfuscation salt is not empty;
/// - the bounds on kept message ids and the connection limit are at least 1,
///   the mesh send time-out is positive;
/// - the keychain services of the session, the message ids and the mesh list
///   differ from each other and from the six services of the Signal state
///   (a wipe empties a whole service, so two uses of one name would erase
///   each other).
/// The shared key is checked by the start, which reports its own errors.
void checkOptions(const VeltranaOptions& options);

}  // namespace veltrana
