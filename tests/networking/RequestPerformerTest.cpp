/*
 * Exercises RequestPerformer and decodeResponse end to end. The fixture runs a local HTTP server
 * with fixed routes, builds TestRoutes that point at it, and performs requests through a
 * RequestPerformer on an Environment whose main queue runs only when the test drives it. start()
 * records each completion in a shared Call. perform() then serves the main queue until that
 * completion has run, and checks that it ran once and on the main queue. The cases pin down how
 * statuses, transport errors, bodies and decoding failures map to NetworkingError, and that a
 * released performer's completion never runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "LocalHttpServer.h"
#include "RawSocketServer.h"
#include "TestRoute.h"
#include "veltrana/platform/Environment.h"
#include "veltrana/platform/dispatch/RealRuntime.h"
#include "veltrana/networking/RequestPerformer.h"

namespace veltrana::networking {

// The hook reads camel-case keys while the server sends snake-case ones, so it succeeds only when
// the decoder converts keys before the hook sees the JSON, as the default decoder does.
struct User {
  int userId = 0;
  std::string displayName;
  platform::SystemTime createdAt;
};

template <>
struct JSONDecoding<User> {
  // Each json.at throws when its key is missing; with a decoder that keeps keys as sent, the test
  // expects that failure to end as notDecodableResponse.
  static User decode(const nlohmann::json& json, const JSONDecoder& decoder) {
    return {decoder.decodeValue<int>(json.at("userId")), json.at("displayName").get<std::string>(),
            decoder.decodeValue<platform::SystemTime>(json.at("createdAt"))};
  }
};

// A type whose hook fails with a chosen error.
struct Refused {};
template <>
struct JSONDecoding<Refused> {
  // Throws for every input: a NetworkingError thrown by a hook is expected to reach the caller
  // unchanged (notAllowed), and any other exception to become NetworkingError::unknown.
  static Refused decode(const nlohmann::json& json, const JSONDecoder&) {
    if (json.at("why") == "forbidden") throw NetworkingError::notAllowed();
    throw std::runtime_error("not a decoding error");
  }
};

// Lets gtest print a NetworkingError through what() when an expectation fails.
void PrintTo(const NetworkingError& error, std::ostream* os) { *os << error.what(); }

namespace {

using namespace std::chrono_literals;
using testing::LocalHttpServer;

// Keys in snake case, so only a decoder that converts them to camel case fills a User from this
// body.
constexpr const char* kUserJson =
    R"({"user_id": 7, "display_name": "Ann", "created_at": "2024-03-10T15:00:00Z"})";

// The error expected whenever a body cannot be turned into the result type.
NetworkingError notDecodable() { return NetworkingError::parsing(ParseError::notDecodableResponse); }

// An 8-bit underlying type, so only 0 to 255 can decode into it.
enum class Level : std::uint8_t { none, some };

TEST(NetworkingError, EqualityFollowsCaseAndParseError) {
  EXPECT_EQ(notDecodable(), notDecodable());
  // A parsing error and a plain unknown are unequal, and so are two parsing errors with different
  // parse errors: equality compares the case and the parse error.
  EXPECT_NE(NetworkingError::parsing(ParseError::unknown), NetworkingError::unknown());
  EXPECT_NE(NetworkingError::parsing(ParseError::unknown), notDecodable());
  EXPECT_EQ(NetworkingError::server(), NetworkingError::server());
  // what() names the case and, for parsing, the parse error in parentheses.
  EXPECT_STREQ(notDecodable().what(), "parsing(notDecodableResponse)");
}

TEST(HTTPStatusCode, MadeOnlyFromItsTenCodes) {
  for (int code : {200, 400, 401, 403, 404, 408, 409, 500, 502, 503})
    EXPECT_EQ(static_cast<int>(*makeHTTPStatusCode(code)), code);
  // makeHTTPStatusCode gives an empty optional for any code outside the ten, including other 2xx,
  // 4xx and 5xx codes and out-of-range values.
  for (int code : {0, -1, 201, 204, 301, 402, 429, 501, 504, 600}) EXPECT_FALSE(makeHTTPStatusCode(code));
}

// The decoding steps on outcomes no local server can produce.
TEST(DecodeResponse, TransportErrorsAndMissingResponses) {
  JSONDecoder decoder;
  auto type = RequestResponseType::decodedObject();
  platform::HTTPURLResponse ok{*platform::URL::make("http://h/"), 200, {}};
  // A notConnectedToInternet error maps to noInternetConnection even when data and a 200 response
  // came with it. Other transport errors, such as timedOut and cannotFindHost, map to unknown.
  // Data without a response gives noResponse, and a response without data gives
  // noDataFromResponse.
  struct Case {
    std::optional<Bytes> data;
    std::optional<platform::HTTPURLResponse> response;
    std::optional<platform::URLError> error;
    NetworkingError expected;
  } cases[] = {
      {toBytes("1"), ok, platform::URLError::make(platform::URLError::notConnectedToInternet),
       NetworkingError::noInternetConnection()},
      {std::nullopt, std::nullopt, platform::URLError::make(platform::URLError::timedOut),
       NetworkingError::unknown()},
      {std::nullopt, std::nullopt, platform::URLError::make(platform::URLError::cannotFindHost),
       NetworkingError::unknown()},
      {toBytes("1"), std::nullopt, std::nullopt, NetworkingError::noResponse()},
      {std::nullopt, ok, std::nullopt, NetworkingError::noDataFromResponse()},
  };
  for (const auto& c : cases) {
    auto result = decodeResponse<int>(decoder, type, c.data, c.response, c.error);
    EXPECT_EQ(result.error(), c.expected) << c.expected.what();
  }
  // Missing data is reported before the status is looked at: a 404 without data gives
  // noDataFromResponse, not notFound.
  platform::HTTPURLResponse notFound{*platform::URL::make("http://h/"), 404, {}};
  EXPECT_EQ(decodeResponse<int>(decoder, type, std::nullopt, notFound, std::nullopt).error(),
            NetworkingError::noDataFromResponse());
}

class RequestPerformerTest : public ::testing::Test {
 protected:
  RequestPerformerTest() {
    auto& s = server_.server();
    // Replies with the status taken from the path and, where HTTP allows a body, the User JSON, so
    // every status is tried with a body that would decode.
    s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      // 204 and 304 responses carry no body; one sent anyway would be read
      // as the start of the next response on the kept-alive connection.
      if (res.status != 204 && res.status != 304) res.set_content(kUserJson, "application/json");
    });
    // Status 200 with no body at all.
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    // Echoes the path segment as a JSON body; for example, /number/256 answers 256. The pattern
    // admits signs, dots and exponents.
    s.Get(R"(/number/([-+.0-9e]+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.matches[1], "application/json");
    });
    s.Get("/text", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>not json</html>", "text/html");
    });
    // Builds {"why":"<segment>"} for the Refused hook; the segment is limited to lowercase
    // letters, so it needs no quoting.
    s.Get("/why/([a-z]+)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("{\"why\":\"" + std::string(req.matches[1]) + "\"}", "application/json");
    });
    // Reflects what arrived, under snake-case keys, so a test sees the method, the q query
    // parameter, the Content-Type and Authorization headers and the body as the route was sent.
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      nlohmann::json reply = {{"method", req.method},
                              {"query_value", req.get_param_value("q")},
                              {"content_type", req.get_header_value("Content-Type")},
                              {"auth", req.get_header_value("Authorization")},
                              {"body", req.body}};
      res.set_content(reply.dump(), "application/json");
    });
    // Blocks in the server's gate until the test opens it, which keeps a request in flight for as
    // long as a test needs.
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      server_.gate().wait();
      res.set_content(kUserJson, "application/json");
    });
  }

  // Targets the local server over plain http; the other route parts keep TestRoute's defaults.
  TestRoute route(const std::string& path) {
    TestRoute r;
    r.schemeValue = "http";
    r.hostValue = server_.host();
    r.pathValue = path;
    return r;
  }

  // What a completion saw: the last result, how many times it ran, and whether the main queue was
  // current while it ran.
  template <class T>
  struct Call {
    std::optional<Result<T>> result;
    int calls = 0;
    bool onMainQueue = false;
  };

  // Starts the request and returns what its completion records.
  template <class T>
  std::shared_ptr<Call<T>> start(const Router& r, RequestResponseType type) {
    // Shared with the completion, so the record outlives start() and stays readable after the
    // performer is released.
    auto call = std::make_shared<Call<T>>();
    auto main = env_.mainQueue();
    performer_->perform<T>(r, type, [call, main](Result<T> result) {
      call->result = std::move(result);
      ++call->calls;
      // Checked inside the completion, since afterwards isCurrent would describe the test's own
      // context.
      call->onMainQueue = main->isCurrent();
    });
    return call;
  }

  // Serves the main queue until the completion has run (bounded).
  template <class T>
  Result<T> perform(const Router& r, RequestResponseType type) {
    auto call = start<T>(r, type);
    // The main queue is app-driven, so completions sent to it run only inside calls like this one;
    // the wait gives up after 10 seconds.
    EXPECT_TRUE(runtime_->runMainQueueUntil([&] { return call->calls > 0; }, platform::seconds(10)));
    EXPECT_EQ(call->calls, 1);
    EXPECT_TRUE(call->onMainQueue);
    // A missing result becomes a failure value, so the caller's expectations fail instead of
    // dereferencing an empty optional.
    if (!call->result) return Result<T>::failure(NetworkingError::unknown());
    return *call->result;
  }

  // Waits until the session has handed every finished task to its callback
  // queue and that queue has run them, then serves the main queue.
  void settle() {
    auto session = platform::URLSession::shared(env_);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Yields for up to 10 seconds until the shared session reports no task in flight.
    while (session->tasksInFlight() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_EQ(session->tasksInFlight(), 0u);
    // A marker posted to the callback queue; once it has run, the completions the session queued
    // before it are taken as run too.
    std::promise<void> drained;
    session->callbackQueue()->async([&] { drained.set_value(); });
    ASSERT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
  }

  // The server goes last: the session's kept-alive connections close first.
  LocalHttpServer server_;
  // appDriven keeps the main queue idle until the test serves it, which lets a test tell a queued
  // completion from one that has run.
  std::shared_ptr<platform::RealRuntime> runtime_ = std::make_shared<platform::RealRuntime>(
      platform::RealRuntime::Options{0, platform::RealRuntime::MainQueueMode::appDriven});
  platform::Environment env_{runtime_};
  // Built after env_ because members are constructed in declaration order; tests reset it and
  // build it again.
  std::unique_ptr<RequestPerformer> performer_ = std::make_unique<RequestPerformer>(env_);
};

TEST_F(RequestPerformerTest, StatusCodesMapToResults) {
  struct Case {
    int status;
    std::optional<NetworkingError> error;  // nothing: success
  } cases[] = {
      {200, std::nullopt},
      {201, NetworkingError::unknown()},
      {204, NetworkingError::unknown()},
      {300, NetworkingError::unknown()},
      {304, NetworkingError::unknown()},
      {400, NetworkingError::request()},
      {401, NetworkingError::unauthorized()},
      {403, NetworkingError::notAllowed()},
      {404, NetworkingError::notFound()},
      {408, NetworkingError::noInternetConnection()},
      {409, NetworkingError::unknown()},
      {429, NetworkingError::unknown()},
      {500, NetworkingError::server()},
      {501, NetworkingError::unknown()},
      {502, NetworkingError::server()},
      {503, NetworkingError::server()},
      {504, NetworkingError::unknown()},
  };
  // Each status is tried twice, as a decoded User and as a bool result, and both must give the
  // same error. Only 200 succeeds. 201, 204, 300, 304, 409, 429, 501 and 504 give unknown, and 408
  // gives noInternetConnection.
  for (const auto& c : cases) {
    TestRoute r = route("/status/" + std::to_string(c.status));
    // The body decodes as a User: an error comes from the status alone.
    auto decoded = perform<User>(r, RequestResponseType::decodedObject());
    auto flag = perform<bool>(r, RequestResponseType::boolValue());
    if (c.error) {
      EXPECT_EQ(decoded.error(), c.error) << c.status;
      EXPECT_EQ(flag.error(), c.error) << c.status;
    } else {
      ASSERT_TRUE(decoded.isSuccess()) << decoded.error()->what();
      EXPECT_EQ(decoded.value().userId, 7);
      EXPECT_TRUE(flag.value());
    }
  }
}

TEST_F(RequestPerformerTest, DefaultDecoderReadsSnakeCaseKeysAndIsoDates) {
  auto result = perform<User>(route("/status/200"), RequestResponseType::decodedObject());
  ASSERT_TRUE(result.isSuccess());
  EXPECT_EQ(result.value().userId, 7);
  EXPECT_EQ(result.value().displayName, "Ann");
  // The createdAt string of kUserJson as seconds since the epoch, which shows that the default
  // decoder reads ISO 8601 dates.
  EXPECT_EQ(result.value().createdAt, platform::SystemTime(std::chrono::seconds(1710082800)));

  // A decoder of the caller's own is used instead: it keeps the keys as sent.
  auto plain = perform<User>(route("/status/200"), RequestResponseType::decodedObject(JSONDecoder()));
  // The hook finds no userId key, and that failure is reported as notDecodableResponse.
  EXPECT_EQ(plain.error(), notDecodable());
}

TEST_F(RequestPerformerTest, BodiesThatDoNotDecode) {
  struct Case {
    const char* path;
    std::optional<NetworkingError> error;
  } cases[] = {
      {"/text", notDecodable()},
      {"/empty", notDecodable()},
      {"/why/forbidden", NetworkingError::notAllowed()},
      {"/why/other", NetworkingError::unknown()},
  };
  // The bodies of /text and /empty are not JSON and give notDecodable. /why/... reaches the hook,
  // whose NetworkingError passes through while its runtime_error becomes unknown.
  for (const auto& c : cases) {
    auto result = perform<Refused>(route(c.path), RequestResponseType::decodedObject());
    EXPECT_EQ(result.error(), c.error) << c.path;
  }
  // A JSON object where an array of int is expected also gives notDecodable.
  auto wrongShape = perform<std::vector<int>>(route("/status/200"), RequestResponseType::decodedObject());
  EXPECT_EQ(wrongShape.error(), notDecodable());
}

TEST_F(RequestPerformerTest, BoolValueNeedsABoolResultButNoBody) {
  // /empty has no body, yet a bool result still succeeds with true.
  EXPECT_TRUE(perform<bool>(route("/empty"), RequestResponseType::boolValue()).value());
  // A result type other than bool fails as notDecodable even on a 404, so the type is checked
  // before the status.
  EXPECT_EQ(perform<User>(route("/status/404"), RequestResponseType::boolValue()).error(), notDecodable());
  // int is refused too, on a plain 200 reply.
  EXPECT_EQ(perform<int>(route("/status/200"), RequestResponseType::boolValue()).error(), notDecodable());
}

TEST_F(RequestPerformerTest, NumbersThatDoNotFitTheResultTypeDoNotDecode) {
  struct Case {
    const char* body;
    std::optional<int> value;  // nothing: notDecodableResponse
  } cases[] = {
      {"3000000000", std::nullopt},  // past the largest int
      {"-2147483649", std::nullopt},
      {"1e20", std::nullopt},
      {"2147483647", 2147483647},  // the limits themselves
      {"-2147483648", -2147483648},
  };
  // Each body reaches the decoder through /number/. The int range is -2147483648 to 2147483647, so
  // 3000000000 and -2147483649 lie just outside it, and 1e20 is far past it.
  for (const auto& c : cases) {
    auto result = perform<int>(route(std::string("/number/") + c.body), RequestResponseType::decodedObject());
    if (c.value) {
      ASSERT_TRUE(result.isSuccess()) << c.body;
      EXPECT_EQ(result.value(), *c.value) << c.body;
    } else {
      EXPECT_EQ(result.error(), notDecodable()) << c.body;
    }
  }
  // -1 does not wrap around into the unsigned type.
  EXPECT_EQ(perform<std::uint64_t>(route("/number/-1"), RequestResponseType::decodedObject()).error(),
            notDecodable());
  // An enumeration takes the range of its underlying integer type.
  EXPECT_EQ(perform<Level>(route("/number/256"), RequestResponseType::decodedObject()).error(),
            notDecodable());
  // 1 is in range and is Level::some, the second enumerator.
  EXPECT_EQ(perform<Level>(route("/number/1"), RequestResponseType::decodedObject()).value(), Level::some);
}

TEST_F(RequestPerformerTest, ReplyCutOffInsideItsHeadersIsNoSuccess) {
  struct Case {
    const char* reply;
    std::optional<NetworkingError> error;  // nothing: success true
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", NetworkingError::unknown()},
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", NetworkingError::unknown()},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", std::nullopt},
  };
  // Each case is sent verbatim over a raw socket in place of an HTTP server, so a reply can stop
  // at any byte.
  testing::RawSocketServer raw;
  for (const auto& c : cases) {
    raw.setReply(c.reply);
    TestRoute r = route("/x");
    r.hostValue = "127.0.0.1:" + std::to_string(raw.port());
    auto result = perform<bool>(r, RequestResponseType::boolValue());
    // Without the blank line that ends the headers, the reply gives unknown; with it and
    // Content-Length 0, the bool result is true.
    if (c.error) {
      EXPECT_EQ(result.error(), c.error) << c.reply;
    } else {
      ASSERT_TRUE(result.isSuccess()) << c.reply;
      EXPECT_TRUE(result.value());
    }
  }
}

TEST_F(RequestPerformerTest, SendsTheRouteAsBuilt) {
  TestRoute r = route("/echo");
  r.methodValue = HTTPRequestMethod::post;
  // Holds a space, a plus and an ampersand, which must survive the query encoding for the server
  // to read back the same value.
  r.parametersValue = Parameters{{"q", "1+1 & more"}};
  r.authorizationValue = "Bearer t";
  // The route's text/plain Content-Type is replaced by application/json from contentType(), as the
  // echo shows.
  r.headersValue = HeaderMap{{"content-type", "text/plain"}};
  r.bodyValue = toBytes("{\"x\":1}");
  auto result = perform<nlohmann::json>(r, RequestResponseType::decodedObject());
  ASSERT_TRUE(result.isSuccess()) << result.error()->what();
  // The echo's snake-case keys come back in camel case, because the default decoder converts them
  // even into an nlohmann::json result.
  EXPECT_EQ(result.value(), nlohmann::json::parse(R"({"method": "POST", "queryValue": "1+1 & more",
      "contentType": "application/json", "auth": "Bearer t", "body": "{\"x\":1}"})"));
}

TEST_F(RequestPerformerTest, TransportFailuresAreUnknown) {
  // A port that refuses connections, so the request fails at the transport level.
  testing::RefusingPort refusing;
  TestRoute refused = route("/x");
  refused.hostValue = refusing.host();
  EXPECT_EQ(perform<User>(refused, RequestResponseType::decodedObject()).error(), NetworkingError::unknown());

  TestRoute slow = route("/slow");
  // The /slow gate is never opened here, so the 0.2-second time-out fires first.
  slow.timeoutValue = 0.2;
  EXPECT_EQ(perform<bool>(slow, RequestResponseType::boolValue()).error(), NetworkingError::unknown());
}

TEST_F(RequestPerformerTest, RouteWithoutAURLFailsAsRequestOnTheMainQueueLater) {
  // A path without a leading slash leaves no URL to build.
  TestRoute r = route("no-leading-slash");
  auto call = start<User>(r, RequestResponseType::decodedObject());
  EXPECT_EQ(call->calls, 0);  // never from inside perform()
  // The request error is delivered later, through the main queue, when the test serves it.
  ASSERT_TRUE(runtime_->runMainQueueUntil([&] { return call->calls > 0; }, platform::seconds(10)));
  EXPECT_TRUE(call->onMainQueue);
  EXPECT_EQ(call->result->error(), NetworkingError::request());
}

TEST_F(RequestPerformerTest, ReleasedPerformerNeverCompletes) {
  // Released while the request is in flight.
  auto inFlight = start<User>(route("/slow"), RequestResponseType::decodedObject());
  // Waits until the request has reached the server, so the release happens while the request is
  // really in flight.
  ASSERT_TRUE(server_.gate().waitForArrival());
  performer_.reset();
  server_.gate().open();
  // Lets the response come back and be handed on, so any completion would already be on the main
  // queue when it is served.
  settle();
  runtime_->runMainQueue();
  EXPECT_EQ(inFlight->calls, 0);

  // Released after decoding, with the completion already on the main queue.
  performer_ = std::make_unique<RequestPerformer>(env_);
  auto queued = start<User>(route("/status/200"), RequestResponseType::decodedObject());
  // The completion is already waiting on the main queue when the performer is released, and it
  // still must not run.
  settle();
  performer_.reset();
  runtime_->runMainQueue();
  EXPECT_EQ(queued->calls, 0);
}

TEST_F(RequestPerformerTest, CompletionMayReleaseItsPerformer) {
  bool called = false;
  performer_->perform<bool>(route("/empty"), RequestResponseType::boolValue(), [&](Result<bool> r) {
    called = r.value();
    // Releasing the performer from inside its own completion must not crash or call back again.
    performer_.reset();
  });
  ASSERT_TRUE(runtime_->runMainQueueUntil([&] { return called; }, platform::seconds(10)));
  EXPECT_FALSE(performer_);
}

TEST_F(RequestPerformerTest, DefaultDecoderIsMadeOnce) {
  std::vector<const JSONDecoder*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = &performer_->defaultJSONDecoder(); });
  for (auto& t : threads) t.join();
  for (const auto* decoder : seen) EXPECT_EQ(decoder, seen[0]);
  // The decoder used when a route supplies none converts snake-case keys and reads ISO 8601 dates.
  EXPECT_EQ(seen[0]->keyDecodingStrategy, JSONDecoder::KeyDecodingStrategy::convertFromSnakeCase);
  EXPECT_EQ(seen[0]->dateDecodingStrategy, JSONDecoder::DateDecodingStrategy::iso8601);
}

}  // namespace
}  // namespace veltrana::networking
