#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Json.h"
#include "storage/KeychainWrapper.h"
#include "storage/Obfuscator.h"
#include "veltrana/platform/types/Bytes.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

/// Typed values in the keychain, never in plain form. A value with key K is
/// kept in the item whose account name is the base-85 text of obfuscate(K)
/// (K itself when K is empty), and whose data is obfuscate(T), T being the
/// base-85 text of the value's JSON. JSON forms: bytes as a base64 string,
/// a 32-bit number as a number, anything else by its own JSON form.
///
/// Every failure ends in a neutral answer (nothing, false); nothing throws or
/// logs. Immutable and lock-free; the wrapper given to each call decides
/// where the value goes. Safe on any thread.
class KeychainAccessManager {
 public:
  explicit KeychainAccessManager(Obfuscator obfuscator) : obfuscator_(std::move(obfuscator)) {}

  const Obfuscator& obfuscator() const { return obfuscator_; }

  /// The item key (account name) under which `key` is stored.
  std::string accountName(std::string_view key) const;

  std::optional<Bytes> loadData(std::string_view key, const KeychainWrapper& from) const;
  std::optional<std::uint32_t> loadUInt32(std::string_view key, const KeychainWrapper& from) const;
  /// A stored array of UUIDs (such as a saved set of message ids), in stored order.
  std::optional<std::vector<Uuid>> loadUUIDs(std::string_view key, const KeychainWrapper& from) const;

  bool saveData(const Bytes& data, std::string_view key, const KeychainWrapper& in) const;
  bool saveUInt32(std::uint32_t value, std::string_view key, const KeychainWrapper& in) const;

  /// Saves any value with a JSON form (nlohmann's to_json; UUIDs and the
  /// kit's records bring theirs). An existing item is replaced.
  template <class T>
  bool save(const T& value, std::string_view key, const KeychainWrapper& in) const {
    Json json;
    try {
      json = value;
    } catch (...) {
      return false;
    }
    return saveJson(json, key, in);
  }

  /// Saves the JSON value as is.
  bool saveJson(const Json& json, std::string_view key, const KeychainWrapper& in) const;
  /// Saves JSON text that the caller has already written by the kit's rules
  /// (see dumpJson); false for empty text.
  bool saveJsonText(std::string_view json, std::string_view key, const KeychainWrapper& in) const;

  /// Deletes the item of `key`; false when there is none or the delete fails.
  bool removeValue(std::string_view key, const KeychainWrapper& from) const;

  /// The stored JSON of `key`, or nothing (missing, not text, not base-85, not JSON).
  std::optional<Json> loadJson(std::string_view key, const KeychainWrapper& from) const;

 private:
  /// The stored JSON text of `key`, unparsed, or nothing (missing, not text, not base-85).
  std::optional<Bytes> loadJsonText(std::string_view key, const KeychainWrapper& from) const;

  Obfuscator obfuscator_;
};

}  // namespace veltrana
