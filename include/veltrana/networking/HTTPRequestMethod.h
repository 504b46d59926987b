#pragma once

#include <optional>
#include <string_view>

#include "veltrana/Export.h"

namespace veltrana::networking {

/// The HTTP method of a route. Equality and hashing follow the raw value.
enum class HTTPRequestMethod { connect, delete_, get, head, options, patch, post, put, trace };

/// "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE".
VELTRANA_EXPORT std::string_view rawValue(HTTPRequestMethod method);
/// The method whose raw value is exactly `raw` (same letter case), or nothing.
VELTRANA_EXPORT std::optional<HTTPRequestMethod> makeHTTPRequestMethod(std::string_view raw);

/// The content type of a route's body.
enum class ContentType { applicationJSON };

/// "application/json".
VELTRANA_EXPORT std::string_view rawValue(ContentType type);
/// The content type whose raw value is exactly `raw`, or nothing.
VELTRANA_EXPORT std::optional<ContentType> makeContentType(std::string_view raw);

}  // namespace veltrana::networking
