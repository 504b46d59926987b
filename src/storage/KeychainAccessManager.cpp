#include "storage/KeychainAccessManager.h"

#include <limits>

#include "storage/Base85.h"

namespace veltrana {
namespace {

bool isBase64Character(std::uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

/// The JSON text dumpJson writes for a string of base64 characters: quoted,
/// every "/" escaped, nothing else to escape.
std::string base64JsonText(const std::string& base64) {
  std::size_t slashes = 0;
  for (char c : base64) slashes += c == '/';
  std::string text(base64.size() + slashes + 2, '"');
  char* next = text.data() + 1;
  for (char c : base64) {
    if (c == '/') *next++ = '\\';
    *next++ = c;
  }
  return text;
}

/// The value of JSON text that is exactly one quoted string of base64
/// characters, each "/" plain or escaped; nothing for any other text (the
/// JSON parser reads that), so the value is the parser's.
std::optional<std::string> base64OfJsonText(const Bytes& text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  std::string value(text.size() - 2, '\0');
  char* next = value.data();
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    std::uint8_t c = text[i];
    if (c == '\\' && i + 2 < text.size() && text[i + 1] == '/') c = text[++i];
    if (!isBase64Character(c)) return std::nullopt;
    *next++ = static_cast<char>(c);
  }
  value.resize(static_cast<std::size_t>(next - value.data()));
  return value;
}

}  // namespace

std::string KeychainAccessManager::accountName(std::string_view key) const {
  auto name = base85EncodedString(obfuscator_.obfuscate(key));
  return name ? std::move(*name) : std::string(key);  // only the empty key has no text
}

bool KeychainAccessManager::saveJson(const Json& json, std::string_view key,
                                     const KeychainWrapper& in) const {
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

bool KeychainAccessManager::saveData(const Bytes& data, std::string_view key,
                                     const KeychainWrapper& in) const {
  // The JSON text of the base64 string, written without building a JSON value.
  return saveJsonText(base64JsonText(base64Encode(data)), key, in);
}

bool KeychainAccessManager::saveUInt32(std::uint32_t value, std::string_view key,
                                       const KeychainWrapper& in) const {
  return saveJson(Json(value), key, in);
}

std::optional<Bytes> KeychainAccessManager::loadJsonText(std::string_view key,
                                                         const KeychainWrapper& from) const {
  auto stored = from.data(accountName(key));
  if (!stored) return std::nullopt;
  auto text = obfuscator_.reveal(*stored);
  if (!text) return std::nullopt;
  return base85Decoded(*text);
}

std::optional<Json> KeychainAccessManager::loadJson(std::string_view key, const KeychainWrapper& from) const {
  auto json = loadJsonText(key, from);
  if (!json) return std::nullopt;
  try {
    return parseJson(*json);
  } catch (const JsonDecodingError&) {
    return std::nullopt;
  }
}

std::optional<Bytes> KeychainAccessManager::loadData(std::string_view key,
                                                     const KeychainWrapper& from) const {
  auto text = loadJsonText(key, from);
  if (!text) return std::nullopt;
  // What saveData writes is read without the JSON parser; anything else goes through it.
  if (auto base64 = base64OfJsonText(*text)) return base64Decode(*base64);
  std::optional<Json> json;
  try {
    json = parseJson(*text);
  } catch (const JsonDecodingError&) {
    return std::nullopt;
  }
  if (!json->is_string()) return std::nullopt;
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
