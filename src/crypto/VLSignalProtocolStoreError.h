#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace veltrana {

/// A failure of the Signal protocol store: a record that is missing, or a
/// keychain write or delete that did not happen. Some cases carry the record
/// id or the peer name they are about. Thrown as itself; none of them reaches
/// the app (the key helper answers such failures with nothing or false).
class VLSignalProtocolStoreError : public std::exception {
 public:
  enum class Kind {
    cannotSavePreKeyRecord,           // id
    cannotLoadPreKeyRecord,           // id
    cannotDeletePreKeyRecord,         // id
    cannotSaveSignedPreKeyRecord,     // id
    cannotSaveKyberPreKeyRecord,      // id
    cannotDeleteKyberPreKeyRecord,    // id
    cannotLoadSignedPreKeyRecord,     // id
    cannotSaveSessionRecord,          // peer name
    cannotDeleteSessionRecord,        // peer name
    cannotLoadOrCreateSessionValues,
    missingIdentityKeyPair,
    missingLocalRegistrationId,
    cannotSaveLastGeneratedPreKeyId,
    cannotLoadLastGeneratedPreKeyId,
    cannotSaveSessionValues,
  };

  static VLSignalProtocolStoreError cannotSavePreKeyRecord(std::uint32_t id);
  static VLSignalProtocolStoreError cannotLoadPreKeyRecord(std::uint32_t id);
  static VLSignalProtocolStoreError cannotDeletePreKeyRecord(std::uint32_t id);
  static VLSignalProtocolStoreError cannotSaveSignedPreKeyRecord(std::uint32_t id);
  static VLSignalProtocolStoreError cannotSaveKyberPreKeyRecord(std::uint32_t id);
  static VLSignalProtocolStoreError cannotDeleteKyberPreKeyRecord(std::uint32_t id);
  static VLSignalProtocolStoreError cannotLoadSignedPreKeyRecord(std::uint32_t id);
  static VLSignalProtocolStoreError cannotSaveSessionRecord(std::string peerName);
  static VLSignalProtocolStoreError cannotDeleteSessionRecord(std::string peerName);
  static VLSignalProtocolStoreError cannotLoadOrCreateSessionValues();
  static VLSignalProtocolStoreError missingIdentityKeyPair();
  static VLSignalProtocolStoreError missingLocalRegistrationId();
  static VLSignalProtocolStoreError cannotSaveLastGeneratedPreKeyId();
  static VLSignalProtocolStoreError cannotLoadLastGeneratedPreKeyId();
  static VLSignalProtocolStoreError cannotSaveSessionValues();

  Kind kind() const noexcept { return kind_; }
  /// The record id, for the cases that carry one.
  std::optional<std::uint32_t> id() const noexcept { return id_; }
  /// The peer name, for the two session-record cases.
  const std::optional<std::string>& peerName() const noexcept { return peerName_; }

  /// The case's name, e.g. "cannotLoadPreKeyRecord".
  static std::string_view name(Kind kind) noexcept;
  /// The case with its payload, e.g. "cannotLoadPreKeyRecord(id: 7)".
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const VLSignalProtocolStoreError& a,
                         const VLSignalProtocolStoreError& b) noexcept {
    return a.kind_ == b.kind_ && a.id_ == b.id_ && a.peerName_ == b.peerName_;
  }

 private:
  VLSignalProtocolStoreError(Kind kind, std::optional<std::uint32_t> id,
                             std::optional<std::string> peerName);

  Kind kind_;
  std::optional<std::uint32_t> id_;
  std::optional<std::string> peerName_;
  std::string description_;
};

}  // namespace veltrana
