/*
 * A Router for tests whose every override returns a public field, so a test sets only the parts it
 * cares about. By default it describes a GET of /v1/users over https on a fixed host, and
 * contentType() is always JSON.
 */
#pragma once

#include "veltrana/networking/Router.h"

namespace veltrana::networking {

/// A route whose parts are plain fields; the optional ones keep the Router
/// defaults unless set.
struct TestRoute : Router {
  std::string schemeValue = "https";
  std::string hostValue = "api.example.com";
  std::string pathValue = "/v1/users";
  HTTPRequestMethod methodValue = HTTPRequestMethod::get;
  // An empty outer optional means Router's default is used. An outer optional holding an empty
  // inner one means the route has none, whatever the default. The three fields below work the same
  // way.
  std::optional<std::optional<std::string>> authorizationValue;
  std::optional<std::optional<HeaderMap>> headersValue;
  std::optional<std::optional<Parameters>> parametersValue;
  std::optional<std::optional<Bytes>> bodyValue;
  // Empty means Router's default timeout.
  std::optional<double> timeoutValue;

  std::string scheme() const override { return schemeValue; }
  std::string host() const override { return hostValue; }
  std::string path() const override { return pathValue; }
  HTTPRequestMethod method() const override { return methodValue; }
  ContentType contentType() const override { return ContentType::applicationJSON; }
  std::optional<std::string> authorization() const override {
    return authorizationValue ? *authorizationValue : Router::authorization();
  }
  std::optional<HeaderMap> headers() const override {
    return headersValue ? *headersValue : Router::headers();
  }
  std::optional<Parameters> parameters() const override {
    return parametersValue ? *parametersValue : Router::parameters();
  }
  std::optional<Bytes> body() const override { return bodyValue ? *bodyValue : Router::body(); }
  double timeoutInterval() const override {
    return timeoutValue ? *timeoutValue : Router::timeoutInterval();
  }
};

}  // namespace veltrana::networking
