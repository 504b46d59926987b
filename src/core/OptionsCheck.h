#pragma once

#include "veltrana/VeltranaOptions.h"

namespace veltrana {

/// Refuses options the kit cannot work with, before anything is made from
/// them: throws std::invalid_argument whose text names the setting and the
/// rule (never a secret's value). Checked:
/// - the obfuscation salt is not empty;
/// - the shared key is 16, 24 or 32 bytes long (its length alone is named);
/// - the base UUID is not the nil UUID;
/// - the keychain services of the session, the message ids and the mesh list
///   are not empty, and differ from each other and from the six services of
///   the Signal state (a wipe empties a whole service, so two uses of one
///   name would erase each other);
/// - the bounds on kept message ids, reach ids and ignored peers are at
///   least 1, the message-id save window is from 0 to 5 s, and the mesh
///   send and link time-outs are positive. A connection limit of 0 or less
///   is usable: the link then refuses every peer.
void checkOptions(const VeltranaOptions& options);

}  // namespace veltrana
