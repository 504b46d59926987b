#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

namespace veltrana {

/// A failure to encode a message as JSON. The cases follow the metadata types
/// (handshake 0 ... reach 4), so a message's type names its encoding failure.
/// Thrown as itself; reaches the app only as VeltranaError::encodingError
/// with the raw value as its code.
class EncodingError : public std::exception {
 public:
  enum Case : int {
    handshakeMessage = 0,
    directMessage = 1,
    meshMessage = 2,  // also: the mesh manager refused a new mesh or broadcast message
    broadcastMessage = 3,
    reachMessage = 4,
  };

  EncodingError(Case value) noexcept : value_(value) {}  // NOLINT: implicit by design

  /// The case with this raw value; nothing outside 0 to 4.
  static std::optional<EncodingError> fromRawValue(std::int64_t raw) noexcept {
    if (raw < handshakeMessage || raw > reachMessage) return std::nullopt;
    return EncodingError(static_cast<Case>(raw));
  }

  Case value() const noexcept { return value_; }
  int rawValue() const noexcept { return value_; }

  /// The case name, for diagnostics.
  const char* what() const noexcept override {
    static constexpr const char* kNames[] = {"handshakeMessage", "directMessage", "meshMessage",
                                             "broadcastMessage", "reachMessage"};
    return kNames[value_];
  }

  friend bool operator==(const EncodingError& a, const EncodingError& b) noexcept {
    return a.value_ == b.value_;
  }

 private:
  Case value_;
};

}  // namespace veltrana

template <>
struct std::hash<veltrana::EncodingError> {
  std::size_t operator()(const veltrana::EncodingError& error) const noexcept {
    return std::hash<int>{}(error.rawValue());
  }
};
