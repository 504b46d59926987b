#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "LocalHttpServer.h"
#include "RawSocketServer.h"
#include "veltrana/platform/Environment.h"
#include "veltrana/platform/dispatch/RealRuntime.h"
#include "veltrana/platform/http/URLSession.h"

namespace veltrana::platform {
namespace {

using namespace std::chrono_literals;
using testing::LocalHttpServer;

// Holds the three optional completion arguments and whether the handler ran on the callback queue;
// perform returns a default Outcome, with all three empty, when no completion arrives in time.
struct Outcome {
  std::optional<Bytes> data;
  std::optional<HTTPURLResponse> response;
  std::optional<URLError> error;
  bool onCallbackQueue = false;
};

class URLSessionTest : public ::testing::Test {
 protected:
  // Routes are registered here, before any test sends a request, because the LocalHttpServer
  // member is already serving on its own thread by the time this body runs.
  URLSessionTest() {
    auto& s = server_.server();
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Answer", "42");
      res.set_content("hello", "text/plain");
    });
    // Answers method|body|X-Token|Content-Type, so an absent header or body shows as an empty
    // field: a bodiless GET with X-Token "t" gives "GET||t|".
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      std::string reply = req.method + "|" + req.body + "|" + req.get_header_value("X-Token") +
                          "|" + req.get_header_value("Content-Type");
      res.set_content(reply, "text/plain");
    };
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    s.Patch("/echo", echo);
    s.Delete("/echo", echo);
    s.Options("/echo", echo);
    s.Get("/echo", echo);
    s.Get("/query", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_param_value("q"), "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      // A 404 that still has a JSON body, to show that an error status arrives as a response with
      // data rather than as an error.
      res.status = 404;
      res.set_content("{\"error\":\"none\"}", "application/json");
    });
    s.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      // Answers with the client's source port, so two requests served over one kept-alive
      // connection report the same number.
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/hello");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // Exactly 100 bytes, so a body limit of 99 fails and a limit of 100 passes in
      // BodyOverTheLimitFails.
      res.set_content(std::string(100, 'x'), "application/octet-stream");
    });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Holds this server worker until the gate opens or ten seconds pass; the gate counts
      // arrivals, so a test can wait until the request is really in flight.
      server_.gate().wait();
      res.set_content("late", "text/plain");
    });
    s.Get("/count", [this](const httplib::Request&, httplib::Response& res) {
      // Only requests that reach this route are counted; tests that expect a request to be refused
      // or cancelled check that the count stays 0.
      ++requestsServed_;
      res.set_content("counted", "text/plain");
    });
    // What reached the server, in a header too so that HEAD shows it.
    auto seen = [](const httplib::Request& req, httplib::Response& res) {
      std::string what = req.method + "|" + req.body + "|" + req.get_header_value("Authorization");
      res.set_header("X-Seen", what);
      res.set_content(what, "text/plain");
    };
    // "/to/<status>" answers with that status and a Location of "/seen".
    auto to = [](const httplib::Request& req, httplib::Response& res) {
      // matches[1] holds the digits captured by (\d+): "/to/307" answers with status 307 and a
      // Location of /seen.
      res.status = std::stoi(req.matches[1]);
      res.set_header("Location", "/seen");
    };
    // Both routes are registered for every method; a HEAD request is answered by the GET handler
    // with the body dropped, which is why the seen handler also puts its text in X-Seen.
    for (const char* pattern : {"/seen", R"(/to/(\d+))"}) {
      // Each lambda is wrapped in Handler so that both branches of the conditional have one type.
      auto handler =
          std::string(pattern) == "/seen" ? httplib::Server::Handler(seen) : httplib::Server::Handler(to);
      s.Get(pattern, handler);
      s.Post(pattern, handler);
      s.Put(pattern, handler);
      s.Patch(pattern, handler);
      s.Delete(pattern, handler);
      s.Options(pattern, handler);
    }
    // "/hop/<n>" redirects n times before it answers.
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // "/hop/2" redirects to /hop/1 and then to /hop/0, which answers "landed": two redirects in
      // all, while "/hop/3" needs three.
      int left = std::stoi(req.matches[1]);
      // Returns the void result of set_content, which ends the handler without a redirect.
      if (left == 0) return res.set_content("landed", "text/plain");
      res.set_redirect("/hop/" + std::to_string(left - 1), 302);
    });
  }

  // Dereferences URL::make unchecked, so `path` must form a valid URL together with the server's
  // address.
  URLRequest request(const std::string& path) { return URLRequest(*URL::make(server_.url(path))); }

  // Runs the request on `session` and waits (bounded) for its completion.
  Outcome perform(URLSession& session, URLRequest request) {
    // Shared so that the promise stays alive in the handler's capture even when this frame has
    // already returned after a timed-out wait.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    // Taken before resume so that the handler can ask, at completion time, whether it is running
    // on this queue.
    auto queue = session.callbackQueue();
    session
        .dataTask(std::move(request),
                  [promise, queue](auto data, auto response, auto error) {
                    promise->set_value({std::move(data), std::move(response), std::move(error),
                                        queue->isCurrent()});
                  })
        ->resume();
    // The bounded wait keeps a stuck task from hanging the whole test run; after a miss the empty
    // Outcome makes the caller's assertions fail instead.
    if (future.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "no completion";
      return {};
    }
    return future.get();
  }
  // Uses the shared session for env_, so successive requests in a test go through one session and
  // can reuse its connections.
  Outcome perform(URLRequest request) { return perform(*URLSession::shared(env_), std::move(request)); }

  std::string body(const Outcome& outcome) {
    return outcome.data ? std::string(outcome.data->begin(), outcome.data->end()) : "<none>";
  }

  LocalHttpServer server_;
  std::atomic<int> requestsServed_{0};
  // With a RealRuntime the session works and calls back on real threads, which is why every test
  // waits on a future.
  Environment env_{std::make_shared<RealRuntime>()};
};

TEST_F(URLSessionTest, DeliversStatusHeadersAndBodyOnTheCallbackQueue) {
  Outcome outcome = perform(request("/hello"));
  ASSERT_FALSE(outcome.error);
  ASSERT_TRUE(outcome.response);
  EXPECT_EQ(outcome.response->statusCode, 200);
  // The header lookup ignores case: "x-answer" finds the X-Answer field the server set.
  EXPECT_EQ(outcome.response->value("x-answer"), "42");
  EXPECT_EQ(outcome.response->value("Content-Type"), "text/plain");
  // Without a redirect, the response URL is the one that was requested.
  EXPECT_EQ(outcome.response->url.absoluteString(), server_.url("/hello"));
  EXPECT_EQ(body(outcome), "hello");
  EXPECT_TRUE(outcome.onCallbackQueue);
}

TEST_F(URLSessionTest, SendsMethodHeadersAndBody) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string serverSees;
  } cases[] = {
      {"GET", std::nullopt, "GET||t|"},
      {"POST", "{\"a\":1}", "POST|{\"a\":1}|t|application/json"},
      {"POST", std::nullopt, "POST||t|"},
      {"PUT", "put-body", "PUT|put-body|t|application/json"},
      {"PATCH", "patch-body", "PATCH|patch-body|t|application/json"},
      {"DELETE", std::nullopt, "DELETE||t|"},
      {"OPTIONS", std::nullopt, "OPTIONS||t|"},
  };
  // Each case builds a fresh request; Content-Type is set only together with a body, so bodiless
  // cases expect an empty last field, as in "DELETE||t|".
  for (const auto& c : cases) {
    URLRequest r = request("/echo");
    r.setHTTPMethod(c.method);
    // setValue takes the value first and the field name second.
    r.setValue("t", "X-Token");
    if (c.body) {
      r.setHTTPBody(toBytes(*c.body));
      r.setValue("application/json", "Content-Type");
    }
    Outcome outcome = perform(r);
    ASSERT_FALSE(outcome.error) << c.method;
    EXPECT_EQ(body(outcome), c.serverSees) << c.method;
  }
}

TEST_F(URLSessionTest, HeadGetsTheResponseWithoutABody) {
  URLRequest r = request("/hello");
  r.setHTTPMethod("HEAD");
  Outcome outcome = perform(r);
  ASSERT_FALSE(outcome.error);
  EXPECT_EQ(outcome.response->statusCode, 200);
  ASSERT_TRUE(outcome.data);
  // Data is present but empty, unlike a failed request, where the tests expect no data at all.
  EXPECT_TRUE(outcome.data->empty());
}

TEST_F(URLSessionTest, QueryItemsReachTheServerUnchanged) {
  // Spaces, '+', '&', '=' and non-ASCII bytes must all be encoded by URLComponents so that the
  // value the server decodes equals the input; a '+' must not come back as a space.
  for (std::string value : {"a b", "1+1=2", "a&b", "2024-03-10T15:00:00+01:00", "\xC3\xA9t\xC3\xA9"}) {
    URLComponents parts;
    parts.scheme = "http";
    parts.host = server_.host();
    parts.path = "/query";
    parts.queryItems = std::vector<URLQueryItem>{{"q", value}};
    Outcome outcome = perform(URLRequest(*parts.url()));
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(body(outcome), value);
  }
}

TEST_F(URLSessionTest, ErrorStatusIsAResponseNotAnError) {
  Outcome outcome = perform(request("/missing"));
  ASSERT_FALSE(outcome.error);
  EXPECT_EQ(outcome.response->statusCode, 404);
  EXPECT_EQ(body(outcome), "{\"error\":\"none\"}");
}

TEST_F(URLSessionTest, FollowsRedirects) {
  Outcome outcome = perform(request("/redirect"));
  ASSERT_FALSE(outcome.error);
  EXPECT_EQ(outcome.response->statusCode, 200);
  EXPECT_EQ(outcome.response->url.absoluteString(), server_.url("/hello"));
  EXPECT_EQ(body(outcome), "hello");
}

TEST_F(URLSessionTest, RedirectsRepeatOrChangeTheRequestAsTheirStatusSays) {
  struct Case {
    std::string method;
    int status;
    std::string serverSees;  // at the target: method|body|authorization
  } cases[] = {
      // 303: fetch the target with GET and no body; HEAD stays HEAD.
      {"POST", 303, "GET||t"},
      {"PUT", 303, "GET||t"},
      {"PATCH", 303, "GET||t"},
      {"DELETE", 303, "GET||t"},
      {"OPTIONS", 303, "GET||t"},
      {"GET", 303, "GET||t"},
      {"HEAD", 303, "HEAD||t"},
      // 301 and 302: only POST becomes GET; the rest keep method and body.
      {"POST", 301, "GET||t"},
      {"POST", 302, "GET||t"},
      {"PUT", 301, "PUT|body|t"},
      {"PUT", 302, "PUT|body|t"},
      {"PATCH", 301, "PATCH|body|t"},
      {"PATCH", 302, "PATCH|body|t"},
      {"DELETE", 301, "DELETE|body|t"},
      {"DELETE", 302, "DELETE|body|t"},
      {"HEAD", 302, "HEAD||t"},
      // 307 and 308: the request unchanged.
      {"POST", 307, "POST|body|t"},
      {"POST", 308, "POST|body|t"},
      {"PUT", 307, "PUT|body|t"},
      {"PATCH", 308, "PATCH|body|t"},
      {"DELETE", 308, "DELETE|body|t"},
  };
  for (const auto& c : cases) {
    std::string what = c.method + " after " + std::to_string(c.status);
    URLRequest r = request("/to/" + std::to_string(c.status));
    r.setHTTPMethod(c.method);
    r.setValue("t", "Authorization");
    // HEAD gets no body while every other method sends "body", so an empty body field at the
    // target shows that the redirect dropped the body.
    if (c.method != "HEAD") r.setHTTPBody(toBytes("body"));
    Outcome outcome = perform(r);
    ASSERT_FALSE(outcome.error) << what;
    EXPECT_EQ(outcome.response->statusCode, 200) << what;
    EXPECT_EQ(outcome.response->url.absoluteString(), server_.url("/seen")) << what;
    // X-Seen is read instead of the body because a HEAD response has no body.
    EXPECT_EQ(outcome.response->value("X-Seen"), c.serverSees) << what;
  }
}

TEST_F(URLSessionTest, CredentialsGoOnlyToTheOriginOfTheRequest) {
  LocalHttpServer other;
  other.server().Get("/seen", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Authorization") + "|" + req.get_header_value("Cookie") + "|" +
                        req.get_header_value("X-Token"),
                    "text/plain");
  });
  // An absolute redirect to the other server's port, which is a different origin even though the
  // host is the same.
  server_.server().Get("/elsewhere", [&other](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.url("/seen"), 307);
  });
  struct Case {
    std::string path;
    std::string serverSees;
  } cases[] = {
      {"/to/307", "GET||secret"},  // same origin: the target sees the credentials
      {"/elsewhere", "||t"},       // another port: only the other fields
  };
  // Gone before `other`, so that no kept-alive connection holds its stop up.
  URLSession session(env_);
  for (const auto& c : cases) {
    URLRequest r = request(c.path);
    r.setValue("secret", "Authorization");
    r.setValue("c=1", "Cookie");
    r.setValue("t", "X-Token");
    // Both cases go through one session; the expected "||t" shows that Authorization and Cookie
    // were dropped at the cross-origin hop while X-Token was kept.
    Outcome outcome = perform(session, r);
    ASSERT_FALSE(outcome.error) << c.path;
    EXPECT_EQ(body(outcome), c.serverSees) << c.path;
  }
}

TEST_F(URLSessionTest, RedirectsStopAtTheLimitAndAtOtherSchemes) {
  URLSessionConfiguration configuration;
  // With a limit of 2, /hop/2 takes exactly two redirects and lands, while /hop/3 needs a third
  // and must fail.
  configuration.maximumRedirects = 2;
  URLSession session(env_, configuration);
  Outcome withinLimit = perform(session, request("/hop/2"));
  ASSERT_FALSE(withinLimit.error);
  EXPECT_EQ(body(withinLimit), "landed");
  EXPECT_EQ(withinLimit.response->url.absoluteString(), server_.url("/hop/0"));

  Outcome pastLimit = perform(session, request("/hop/3"));
  ASSERT_TRUE(pastLimit.error);
  EXPECT_EQ(pastLimit.error->code, URLError::httpTooManyRedirects);

  // Added while the server is running but before any request for this path.
  server_.server().Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1/file", 302);
  });
  Outcome toFtp = perform(session, request("/to-ftp"));
  ASSERT_TRUE(toFtp.error);
  EXPECT_EQ(toFtp.error->code, URLError::unsupportedURL);
}

TEST_F(URLSessionTest, ReusesTheConnectionToAHost) {
  Outcome first = perform(request("/port"));
  Outcome second = perform(request("/port"));
  ASSERT_FALSE(first.error);
  ASSERT_FALSE(second.error);
  // The same remote port means that the second request went over the first one's TCP connection.
  EXPECT_EQ(body(first), body(second));
}

TEST_F(URLSessionTest, OnlyACompleteHeaderSectionMakesAResponse) {
  struct Case {
    const char* what;
    std::string reply;
    std::optional<int> code;  // the error; none: a response with `body`
    std::string body;
  } cases[] = {
      {"status line only", "HTTP/1.1 200 OK\r\n", URLError::networkConnectionLost, ""},
      {"status line and a field", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n",
       URLError::networkConnectionLost, ""},
      {"cut inside a field", "HTTP/1.1 200 OK\r\nContent-Le", URLError::networkConnectionLost, ""},
      {"cut after an interim response", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n",
       URLError::networkConnectionLost, ""},
      {"redirect cut off", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n", URLError::networkConnectionLost,
       ""},
      {"nothing at all", "", URLError::networkConnectionLost, ""},
      {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
       URLError::networkConnectionLost, ""},
      {"complete, with a length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", std::nullopt, "hello"},
      {"complete, body until the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil close",
       std::nullopt, "until close"},
      {"complete, no body", "HTTP/1.1 204 No Content\r\n\r\n", std::nullopt, ""},
  };
  // One raw server serves every case: each reply is closed after it is sent, so the next request
  // opens a new connection, and setReply changes the bytes that connection gets.
  testing::RawSocketServer raw;
  for (const auto& c : cases) {
    raw.setReply(c.reply);
    Outcome outcome = perform(URLRequest(*URL::make(raw.url("/x"))));
    if (c.code) {
      ASSERT_TRUE(outcome.error) << c.what << ": status "
                                 << (outcome.response ? outcome.response->statusCode : 0);
      EXPECT_EQ(outcome.error->code, *c.code) << c.what;
      // A cut-off reply yields neither a partial response nor partial data, only the error.
      EXPECT_FALSE(outcome.response) << c.what;
      EXPECT_FALSE(outcome.data) << c.what;
    } else {
      ASSERT_FALSE(outcome.error) << c.what << ": " << outcome.error->code;
      EXPECT_EQ(body(outcome), c.body) << c.what;
    }
  }
  // Garbage and an HTTP/0.9 reply are errors too, whichever libcurl names.
  for (std::string reply : {"NOT HTTP AT ALL\r\n\r\n", "hello from 1991"}) {
    // Only the presence of an error is checked here, not its code.
    raw.setReply(reply);
    Outcome outcome = perform(URLRequest(*URL::make(raw.url("/x"))));
    EXPECT_TRUE(outcome.error) << reply;
    EXPECT_FALSE(outcome.response) << reply;
  }
}

TEST_F(URLSessionTest, RefusedConnectionIsCannotConnectToHost) {
  // The port is bound but never listening, so a connection attempt is refused at once rather than
  // timing out.
  testing::RefusingPort refusing;
  Outcome outcome = perform(URLRequest(*URL::make("http://" + refusing.host() + "/x")));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, URLError::cannotConnectToHost);
  EXPECT_FALSE(outcome.response);
  EXPECT_FALSE(outcome.data);
}

TEST_F(URLSessionTest, IdleTransferTimesOut) {
  URLRequest r = request("/slow");
  // A 0.2-second time-out, while /slow holds its answer at the gate for up to ten seconds, so only
  // the time-out can end the request.
  r.setTimeoutInterval(0.2);
  Outcome outcome = perform(r);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, URLError::timedOut);
}

// The time-out restarts at each complete header line and each body byte; a
// header line arriving a byte at a time is no progress until it is complete.
TEST_F(URLSessionTest, TimeOutCountsFromTheLastHeaderLineOrBodyByte) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef";
  std::vector<std::string> bytes;
  // One piece per byte: with 100 ms gaps, the 17-byte status line alone takes 16 gaps, 1.6 s,
  // which is longer than the 0.5 s time-out, so the request times out before that line is
  // complete.
  for (char c : reply) bytes.emplace_back(1, c);
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::chrono::milliseconds gap;  // before each piece after the first
    std::optional<int> code;        // the error; none: a response with the body "abcdef"
  } cases[] = {
      {"nothing sent", {"", reply}, 60s, URLError::timedOut},
      {"header section a byte at a time", bytes, 100ms, URLError::timedOut},
      // Header section and body each take longer than the time-out.
      {"header lines and body bytes at a steady pace",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 6\r\n", "X-A: 1\r\n", "X-B: 2\r\n", "X-C: 3\r\n",
        "X-D: 4\r\n", "\r\n", "a", "b", "c", "d", "e", "f"},
       100ms,
       std::nullopt},
  };
  // Connections are served one after another, so each case's reply must end before the next case
  // is answered; a paced reply ends early when the client closes the connection.
  testing::RawSocketServer raw;
  for (const auto& c : cases) {
    raw.setPacedReply(c.pieces, c.gap);
    URLRequest r(*URL::make(raw.url("/x")));
    // In the steady case the whole reply takes 12 gaps, 1.2 s, and its header section and body
    // take 0.6 s each, yet no single gap of 100 ms reaches this 0.5 s time-out.
    r.setTimeoutInterval(0.5);
    Outcome outcome = perform(r);
    if (c.code) {
      ASSERT_TRUE(outcome.error) << c.what;
      EXPECT_EQ(outcome.error->code, *c.code) << c.what;
    } else {
      ASSERT_FALSE(outcome.error) << c.what << ": " << outcome.error->code;
      EXPECT_EQ(body(outcome), "abcdef") << c.what;
    }
  }
}

TEST_F(URLSessionTest, RefusesRequestsItMustNotSend) {
  struct Case {
    const char* what;
    URLRequest request;
    int code;
  };
  // Each invalid request below targets /count, so a count that stays 0 shows that none of them
  // reached the server.
  URLRequest injectedValue = request("/count");
  // A value holding CR LF, which would otherwise add a header line of its own.
  injectedValue.setValue("a\r\nX-Evil: 1", "X-Token");
  URLRequest badName = request("/count");
  badName.setValue("v", "Bad Name");
  URLRequest badMethod = request("/count");
  // A method holding a path, a version and CR LF, which would otherwise rewrite the request line.
  badMethod.setHTTPMethod("GET /other HTTP/1.1\r\n");
  Case cases[] = {
      {"file scheme", URLRequest(*URL::make("file:///etc/passwd")), URLError::unsupportedURL},
      {"ftp scheme", URLRequest(*URL::make("ftp://" + server_.host() + "/")), URLError::unsupportedURL},
      {"header value with a line break", injectedValue, URLError::badURL},
      {"header name with a space", badName, URLError::badURL},
      {"method with a line break", badMethod, URLError::badURL},
  };
  for (auto& c : cases) {
    Outcome outcome = perform(c.request);
    ASSERT_TRUE(outcome.error) << c.what;
    EXPECT_EQ(outcome.error->code, c.code) << c.what;
  }
  EXPECT_EQ(requestsServed_, 0);
}

TEST_F(URLSessionTest, BodyOverTheLimitFails) {
  URLSessionConfiguration configuration;
  // /big sends 100 bytes, one more than this limit.
  configuration.maximumResponseBodySize = 99;
  URLSession session(env_, configuration);
  Outcome outcome = perform(session, request("/big"));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, URLError::dataLengthExceedsMaximum);

  configuration.maximumResponseBodySize = 100;
  // A new session with the raised limit; 100 bytes equals the limit and is accepted.
  URLSession roomy(env_, configuration);
  EXPECT_EQ(perform(roomy, request("/big")).data->size(), 100u);
}

TEST_F(URLSessionTest, CancelCompletesOnceWithCancelled) {
  auto session = URLSession::shared(env_);
  // A task that was never resumed.
  std::promise<Outcome> idle;
  auto idleTask = session->dataTask(request("/count"), [&](auto, auto, auto error) {
    idle.set_value({std::nullopt, std::nullopt, error});
  });
  // Cancelling before resume, resuming after the cancel and cancelling a second time must still
  // give exactly one completion; a second set_value on the promise would throw.
  idleTask->cancel();
  idleTask->resume();
  idleTask->cancel();
  auto idleFuture = idle.get_future();
  ASSERT_EQ(idleFuture.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(idleFuture.get().error->code, URLError::cancelled);
  EXPECT_EQ(idleTask->state(), URLSessionDataTask::State::completed);

  // A task waiting for its response.
  std::promise<Outcome> running;
  auto runningTask = session->dataTask(request("/slow"), [&](auto, auto, auto error) {
    running.set_value({std::nullopt, std::nullopt, error});
  });
  runningTask->resume();
  // Waiting for the handler to reach the gate makes the cancel hit a transfer in flight rather
  // than one still being set up.
  ASSERT_TRUE(server_.gate().waitForArrival());
  runningTask->cancel();
  runningTask->cancel();
  auto runningFuture = running.get_future();
  ASSERT_EQ(runningFuture.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(runningFuture.get().error->code, URLError::cancelled);
  // /slow does not count and the idle /count task was cancelled before it was sent, so the count
  // stays 0.
  EXPECT_EQ(requestsServed_, 0);
}

TEST_F(URLSessionTest, DestroyingTheSessionCancelsItsTasks) {
  auto session = std::make_unique<URLSession>(env_);
  std::promise<Outcome> running, late;
  auto runningTask = session->dataTask(request("/slow"), [&](auto, auto, auto error) {
    running.set_value({std::nullopt, std::nullopt, error});
  });
  auto lateTask = session->dataTask(request("/count"), [&](auto, auto, auto error) {
    late.set_value({std::nullopt, std::nullopt, error});
  });
  runningTask->resume();
  ASSERT_TRUE(server_.gate().waitForArrival());
  // Destroying the session while runningTask still waits at the gate must complete that task with
  // cancelled.
  session.reset();
  lateTask->resume();  // its session is gone: it cannot start

  for (auto* promise : {&running, &late}) {
    auto future = promise->get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get().error->code, URLError::cancelled);
  }
  // lateTask targets /count, so 0 shows that it never reached the server after its session was
  // gone.
  EXPECT_EQ(requestsServed_, 0);
}

}  // namespace
}  // namespace veltrana::platform
