#include "storage/KeychainAccessManager.h"

#include <limits>

#include "storage/Base85.h"

namespace veltrana {

std::string KeychainAccessManager::accountName(std::string_view key) const {
  auto name = base85EncodedString(obfuscator_.obfuscate(key));
  return name ? std::move(*name) : std::string(key);  // only the empty key has no text
}

bool KeychainAccessManager::saveJson(const Json& json, std::string_view key, const KeychainWrapper& in) const {
  std::string text;
  try {
    text = dumpJson(json);
  } catch (...) {
    return false;  // text that is not UTF-8 cannot be written
  }
  return saveJsonText(text, key, in);
}

bool KeychainAccessManager::saveJsonText(std::string_view json, std::string_view key,
                                         const KeychainWrapper& in) const {
  if (json.empty()) return false;
  // The base-85 text, then masked where it stands: one buffer, handed on to the keychain.
  Bytes value(base85MaxLength(json.size()));
  value.resize(base85Encode({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()},
                            reinterpret_cast<char*>(value.data())));
  obfuscator_.obfuscateInPlace(value);
  return in.save(std::move(value), accountName(key));
}

bool KeychainAccessManager::saveData(const Bytes& data, std::string_view key, const KeychainWrapper& in) const {
  return saveJson(Json(base64Encode(data)), key, in);
}

bool KeychainAccessManager::saveUInt32(std::uint32_t value, std::string_view key, const KeychainWrapper& in) const {
  return saveJson(Json(value), key, in);
}

std::optional<Json> KeychainAccessManager::loadJson(std::string_view key, const KeychainWrapper& from) const {
  auto stored = from.data(accountName(key));
  if (!stored) return std::nullopt;
  auto text = obfuscator_.reveal(*stored);
  if (!text) return std::nullopt;
  auto json = base85Decoded(*text);
  if (!json) return std::nullopt;
  try {
    return parseJson(*json);
  } catch (const JsonDecodingError&) {
    return std::nullopt;
  }
}

std::optional<Bytes> KeychainAccessManager::loadData(std::string_view key, const KeychainWrapper& from) const {
  auto json = loadJson(key, from);
  if (!json || !json->is_string()) return std::nullopt;
  return base64Decode(json->get_ref<const std::string&>());
}

std::optional<std::uint32_t> KeychainAccessManager::loadUInt32(std::string_view key,
                                                               const KeychainWrapper& from) const {
  auto json = loadJson(key, from);
  if (!json) return std::nullopt;
  auto value = jsonUInt64(*json);
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::vector<Uuid>> KeychainAccessManager::loadUUIDs(std::string_view key,
                                                                  const KeychainWrapper& from) const {
  auto json = loadJson(key, from);
  if (!json || !json->is_array()) return std::nullopt;
  std::vector<Uuid> ids;
  ids.reserve(json->size());
  for (const Json& element : *json) {
    if (!element.is_string()) return std::nullopt;
    auto id = Uuid::parse(element.get_ref<const std::string&>());
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

bool KeychainAccessManager::removeValue(std::string_view key, const KeychainWrapper& from) const {
  const std::string account = accountName(key);
  if (!from.storedKeys().contains(account)) return false;
  return from.keychain().remove(from.baseQuery(account)) == platform::errSecSuccess;
}

}  // namespace veltrana
