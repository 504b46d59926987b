/*
 * Keeps HTTP header fields in a vector in insertion order, matching names without regard to ASCII
 * case. set replaces or removes the first match, and add joins repeated values with ", ".
 */
#include "veltrana/platform/http/URLRequest.h"

namespace veltrana::platform {
namespace {

// Lowers only A–Z, so the result does not depend on the C locale.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool HTTPHeaderFields::namesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

// Linear scan that returns the first matching field.
std::vector<HTTPHeaderFields::Field>::iterator HTTPHeaderFields::find(std::string_view name) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it)
    if (namesEqual(it->first, name)) return it;
  return fields_.end();
}

std::optional<std::string> HTTPHeaderFields::value(std::string_view name) const {
  for (const auto& [fieldName, fieldValue] : fields_)
    if (namesEqual(fieldName, name)) return fieldValue;
  return std::nullopt;
}

void HTTPHeaderFields::set(std::string_view name, std::optional<std::string> value) {
  auto it = find(name);
  if (!value) {
    if (it != fields_.end()) fields_.erase(it);
    return;
  }
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(*value));
  } else {
    // Replacing also takes the new spelling of the name, so set("content-type", ...) over
    // "Content-Type" stores the lower-case name.
    it->first = std::string(name);
    it->second = std::move(*value);
  }
}

void HTTPHeaderFields::add(std::string_view name, std::string_view value) {
  auto it = find(name);
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
  } else {
    // The first spelling is kept. For example, add("Accept", "a") then add("accept", "b") gives
    // one field, Accept: "a, b".
    it->second += ", ";
    it->second += value;
  }
}

}  // namespace veltrana::platform
