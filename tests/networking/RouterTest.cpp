/*
 * Checks how a Router's parts become a platform::URLRequest through urlRequest(). The URL is built
 * from scheme, host, path and sorted, percent-encoded query parameters. The request also gets a
 * forced JSON Content-Type, an Authorization override, the body and the timeout. When no URL can
 * be made, a RequestBuildError describes the components. The file also pins the text forms of
 * ParameterValue and the exact raw strings of HTTPRequestMethod and ContentType. Every case starts
 * from TestRoute's defaults and changes only the parts under test.
 */
#include <gtest/gtest.h>

#include <limits>

#include "TestRoute.h"
#include "veltrana/networking/Router.h"

namespace veltrana::networking {
namespace {

TEST(Router, MinimalRouteBuildsAPlainJsonGet) {
  TestRoute route;
  platform::URLRequest request = route.urlRequest();
  EXPECT_EQ(request.url().absoluteString(), "https://api.example.com/v1/users");
  EXPECT_EQ(request.httpMethod(), "GET");
  // A route with no headers still gets exactly one, the JSON Content-Type.
  ASSERT_EQ(request.allHTTPHeaderFields().size(), 1u);
  EXPECT_EQ(request.allHTTPHeaderFields().fields()[0],
            (platform::HTTPHeaderFields::Field{"Content-Type", "application/json"}));
  EXPECT_FALSE(request.httpBody());
  // 30 seconds is Router's default timeout.
  EXPECT_EQ(request.timeoutInterval(), 30);
  EXPECT_EQ(request.cachePolicy(), platform::URLRequestCachePolicy::useProtocolCachePolicy);
}

TEST(Router, FullRouteSetsEveryPart) {
  TestRoute route;
  route.methodValue = HTTPRequestMethod::post;
  route.headersValue = HeaderMap{{"X-Trace", "t1"}, {"Accept", "application/json"}};
  route.authorizationValue = "Bearer abc";
  route.bodyValue = toBytes("{\"a\":1}");
  route.timeoutValue = 5;
  platform::URLRequest request = route.urlRequest();
  EXPECT_EQ(request.httpMethod(), "POST");
  // Header lookup ignores case, so x-trace finds X-Trace.
  EXPECT_EQ(request.value("x-trace"), "t1");
  EXPECT_EQ(request.value("Accept"), "application/json");
  EXPECT_EQ(request.value("Authorization"), "Bearer abc");
  // X-Trace, Accept, Authorization and Content-Type.
  EXPECT_EQ(request.allHTTPHeaderFields().size(), 4u);
  EXPECT_EQ(request.httpBody(), toBytes("{\"a\":1}"));
  EXPECT_EQ(request.timeoutInterval(), 5);
}

TEST(Router, ParametersBecomeQueryItems) {
  struct Case {
    const char* what;
    std::optional<Parameters> parameters;
    std::string url;
  } cases[] = {
      {"absent", std::nullopt, "https://api.example.com/v1/users"},
      {"empty map", Parameters{}, "https://api.example.com/v1/users?"},
      {"only empty keys", Parameters{{"", "x"}}, "https://api.example.com/v1/users?"},
      {"empty key dropped", Parameters{{"", "x"}, {"a", "1"}}, "https://api.example.com/v1/users?a=1"},
      {"values described",
       Parameters{{"n", 42}, {"d", 1.5}, {"b", true}, {"s", "a b+c"}, {"neg", -3}},
       "https://api.example.com/v1/users?b=true&d=1.5&n=42&neg=-3&s=a%20b%2Bc"},
  };
  // An empty map still adds the '?'. Empty keys are dropped but the '?' stays. Keys come out
  // sorted, and a space and a plus are encoded as %20 and %2B.
  for (const auto& c : cases) {
    TestRoute route;
    route.parametersValue = c.parameters;
    EXPECT_EQ(route.urlRequest().url().absoluteString(), c.url) << c.what;
  }
}

TEST(Router, ContentTypeIsAlwaysJson) {
  // Any spelling of the header name is replaced, leaving one Content-Type of application/json.
  for (const char* name : {"Content-Type", "content-type", "CONTENT-TYPE", "cOnTeNt-TyPe"}) {
    TestRoute route;
    route.headersValue = HeaderMap{{name, "text/plain"}};
    platform::URLRequest request = route.urlRequest();
    EXPECT_EQ(request.allHTTPHeaderFields().size(), 1u) << name;
    EXPECT_EQ(request.value("Content-Type"), "application/json") << name;
  }
}

TEST(Router, AuthorizationReplacesTheHeadersOwn) {
  struct Case {
    std::optional<std::string> authorization;
    std::string expected;
  } cases[] = {{std::nullopt, "Basic from-headers"}, {"Bearer token", "Bearer token"}};
  // With no authorization() the header's own value stays; with one, it replaces that value. In
  // both cases only Authorization and Content-Type remain.
  for (const auto& c : cases) {
    TestRoute route;
    route.headersValue = HeaderMap{{"authorization", "Basic from-headers"}};
    route.authorizationValue = c.authorization;
    platform::URLRequest request = route.urlRequest();
    EXPECT_EQ(request.value("Authorization"), c.expected);
    EXPECT_EQ(request.allHTTPHeaderFields().size(), 2u);
  }
}

TEST(Router, ComponentsWithoutAURLFailWithTheirDescription) {
  TestRoute route;
  // No leading slash, so no URL can be formed.
  route.pathValue = "users";
  try {
    route.urlRequest();
    FAIL() << "built a request";
  } catch (const RequestBuildError& error) {
    EXPECT_STREQ(error.what(),
                 "It's not possible to create a URL from provided components:\n"
                 "scheme > https\nhost > api.example.com\npath > users\nparameters > nil");
  }

  // Parameters appear in the message quoted, with inner quotes escaped; absent parameters show as
  // nil.
  route.parametersValue = Parameters{{"a", 1}, {"s", "x\"y"}};
  try {
    route.urlRequest();
    FAIL() << "built a request";
  } catch (const RequestBuildError& error) {
    EXPECT_STREQ(error.what(),
                 "It's not possible to create a URL from provided components:\n"
                 "scheme > https\nhost > api.example.com\npath > users\n"
                 "parameters > [\"a\": 1, \"s\": \"x\\\"y\"]");
  }
  // An empty map is described as [:].
  EXPECT_EQ(describeParameters(Parameters{}), "[:]");
}

TEST(ParameterValue, DescribesValuesAsText) {
  struct Case {
    ParameterValue value;
    std::string text;
  } cases[] = {
      {"text", "text"},
      {std::string(""), ""},
      {true, "true"},
      {false, "false"},
      {0, "0"},
      {-7, "-7"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {1.5, "1.5"},
      {2.0, "2.0"},
      {0.1, "0.1"},
      {-0.25, "-0.25"},
      {1e16, "1e+16"},
      {1e-5, "1e-05"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  // Doubles keep .0 when whole, switch to exponent form for 1e16 and 1e-5, and print nan and inf;
  // the 64-bit integer limits print in full.
  for (const auto& c : cases) EXPECT_EQ(c.value.description(), c.text);
}

TEST(HTTPRequestMethod, RawValuesMatchExactly) {
  const std::pair<HTTPRequestMethod, const char*> methods[] = {
      {HTTPRequestMethod::connect, "CONNECT"}, {HTTPRequestMethod::delete_, "DELETE"},
      {HTTPRequestMethod::get, "GET"},         {HTTPRequestMethod::head, "HEAD"},
      {HTTPRequestMethod::options, "OPTIONS"}, {HTTPRequestMethod::patch, "PATCH"},
      {HTTPRequestMethod::post, "POST"},       {HTTPRequestMethod::put, "PUT"},
      {HTTPRequestMethod::trace, "TRACE"},
  };
  for (const auto& [method, raw] : methods) {
    // Each method must map to its raw string and back.
    EXPECT_EQ(rawValue(method), raw);
    EXPECT_EQ(makeHTTPRequestMethod(raw), method);
  }
  // Parsing is exact and case-sensitive: lowercase, mixed case, an empty string, a trailing space
  // and an unknown verb all fail.
  for (const char* raw : {"get", "Patch", "", "GET ", "FETCH"}) EXPECT_FALSE(makeHTTPRequestMethod(raw)) << raw;

  EXPECT_EQ(rawValue(ContentType::applicationJSON), "application/json");
  EXPECT_EQ(makeContentType("application/json"), ContentType::applicationJSON);
  // ContentType parsing is case-sensitive too.
  EXPECT_FALSE(makeContentType("Application/JSON"));
}

}  // namespace
}  // namespace veltrana::networking
