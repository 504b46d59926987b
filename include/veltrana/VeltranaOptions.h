#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veltrana {

/// The obfuscation salt used when an app sets none. For development and tests
/// only: it is public, so it hides nothing. An app ships its own salt (at least
/// one byte) and never changes it afterwards, since the names and values of
/// every stored keychain item depend on it.
inline constexpr std::string_view kDevelopmentObfuscationSalt = "veltrana-development-salt";

/// The kit's settings that the design leaves to the integrator, each with a
/// sensible default. A plain value.
struct VeltranaOptions {
  /// The mask that keychain account names and values are combined with (see
  /// kDevelopmentObfuscationSalt). Must not be empty. A secret: never logged.
  std::string obfuscationSalt{kDevelopmentObfuscationSalt};

  /// The keychain service of the session's own store, wiped when the session
  /// is destroyed.
  std::string sessionKeychainService = "com.veltrana.sdk.session";
  /// The keychain service of the sets of sent and received message ids.
  std::string messageIdsKeychainService = "com.veltrana.sdk.message-ids";
  /// The keychain access group of the kit's items; none by default.
  std::optional<std::string> keychainAccessGroup;

  /// How many ids of delivered messages the duplicate filter keeps (at least
  /// one). Past the bound the oldest id is forgotten first. Every delivery
  /// rewrites the whole set in the keychain, so this bound is also what caps
  /// a delivery's storage cost.
  std::size_t maxReceivedMessageIds = 10'000;
  /// How many ids of sent messages still awaiting their sent report are kept
  /// (at least one). Past the bound the oldest is forgotten first, and its
  /// sent report is then never made.
  std::size_t maxSentMessageIds = 1'000;
};

}  // namespace veltrana
