/*
 * Builds the store's error values: each named factory passes its case and, for the record cases,
 * an id or a peer name to the private constructor. The constructor composes the what() text once,
 * from name(kind) and that payload. The id wins over the peer name when both are set, though no
 * factory sets both. The text is kept in description_ so what() can hand out a pointer that lives
 * as long as the error. Equality compares kind, id and peer name and leaves the text out. For
 * example, cannotLoadPreKeyRecord(7) reads "cannotLoadPreKeyRecord(id: 7)".
 */
#include "crypto/VLSignalProtocolStoreError.h"

#include <utility>

namespace veltrana {

using Error = VLSignalProtocolStoreError;

Error::VLSignalProtocolStoreError(Kind kind, std::optional<std::uint32_t> id,
                                  std::optional<std::string> peerName)
    : kind_(kind), id_(id), peerName_(std::move(peerName)), description_(name(kind)) {
  // Both payloads are labelled "id:": cannotDeleteSessionRecord with peer name "peer-a" reads
  // "cannotDeleteSessionRecord(id: peer-a)". With neither payload, the text is the bare case name.
  if (id_) {
    description_ += "(id: " + std::to_string(*id_) + ")";
  } else if (peerName_) {
    description_ += "(id: " + *peerName_ + ")";
  }
}

// The id cases pass an empty peer name; the two session-record cases below pass an empty id
// instead.
Error Error::cannotSavePreKeyRecord(std::uint32_t id) { return {Kind::cannotSavePreKeyRecord, id, {}}; }
Error Error::cannotLoadPreKeyRecord(std::uint32_t id) { return {Kind::cannotLoadPreKeyRecord, id, {}}; }
Error Error::cannotDeletePreKeyRecord(std::uint32_t id) {
  return {Kind::cannotDeletePreKeyRecord, id, {}};
}
Error Error::cannotSaveSignedPreKeyRecord(std::uint32_t id) {
  return {Kind::cannotSaveSignedPreKeyRecord, id, {}};
}
Error Error::cannotSaveKyberPreKeyRecord(std::uint32_t id) {
  return {Kind::cannotSaveKyberPreKeyRecord, id, {}};
}
Error Error::cannotDeleteKyberPreKeyRecord(std::uint32_t id) {
  return {Kind::cannotDeleteKyberPreKeyRecord, id, {}};
}
Error Error::cannotLoadSignedPreKeyRecord(std::uint32_t id) {
  return {Kind::cannotLoadSignedPreKeyRecord, id, {}};
}
Error Error::cannotSaveSessionRecord(std::string peerName) {
  return {Kind::cannotSaveSessionRecord, {}, std::move(peerName)};
}
Error Error::cannotDeleteSessionRecord(std::string peerName) {
  return {Kind::cannotDeleteSessionRecord, {}, std::move(peerName)};
}
// Cases without payload compare equal whenever their kinds match, and their text is the case name
// alone.
Error Error::cannotLoadOrCreateSessionValues() { return {Kind::cannotLoadOrCreateSessionValues, {}, {}}; }
Error Error::missingIdentityKeyPair() { return {Kind::missingIdentityKeyPair, {}, {}}; }
Error Error::missingLocalRegistrationId() { return {Kind::missingLocalRegistrationId, {}, {}}; }
Error Error::cannotSaveLastGeneratedPreKeyId() { return {Kind::cannotSaveLastGeneratedPreKeyId, {}, {}}; }
Error Error::cannotLoadLastGeneratedPreKeyId() { return {Kind::cannotLoadLastGeneratedPreKeyId, {}, {}}; }
Error Error::cannotSaveSessionValues() { return {Kind::cannotSaveSessionValues, {}, {}}; }

// A Kind value that matches no case, such as one cast from an out-of-range number, falls through
// the switch and gets "unknown".
std::string_view Error::name(Kind kind) noexcept {
  switch (kind) {
    case Kind::cannotSavePreKeyRecord: return "cannotSavePreKeyRecord";
    case Kind::cannotLoadPreKeyRecord: return "cannotLoadPreKeyRecord";
    case Kind::cannotDeletePreKeyRecord: return "cannotDeletePreKeyRecord";
    case Kind::cannotSaveSignedPreKeyRecord: return "cannotSaveSignedPreKeyRecord";
    case Kind::cannotSaveKyberPreKeyRecord: return "cannotSaveKyberPreKeyRecord";
    case Kind::cannotDeleteKyberPreKeyRecord: return "cannotDeleteKyberPreKeyRecord";
    case Kind::cannotLoadSignedPreKeyRecord: return "cannotLoadSignedPreKeyRecord";
    case Kind::cannotSaveSessionRecord: return "cannotSaveSessionRecord";
    case Kind::cannotDeleteSessionRecord: return "cannotDeleteSessionRecord";
    case Kind::cannotLoadOrCreateSessionValues: return "cannotLoadOrCreateSessionValues";
    case Kind::missingIdentityKeyPair: return "missingIdentityKeyPair";
    case Kind::missingLocalRegistrationId: return "missingLocalRegistrationId";
    case Kind::cannotSaveLastGeneratedPreKeyId: return "cannotSaveLastGeneratedPreKeyId";
    case Kind::cannotLoadLastGeneratedPreKeyId: return "cannotLoadLastGeneratedPreKeyId";
    case Kind::cannotSaveSessionValues: return "cannotSaveSessionValues";
  }
  return "unknown";
}

}  // namespace veltrana
