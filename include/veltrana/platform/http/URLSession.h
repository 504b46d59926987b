#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "veltrana/Export.h"
#include "veltrana/platform/Environment.h"
#include "veltrana/platform/dispatch/Dispatch.h"
#include "veltrana/platform/http/URLError.h"
#include "veltrana/platform/http/URLRequest.h"
#include "veltrana/platform/types/Bytes.h"

namespace veltrana::platform {

/// The response to an HTTP request: the final URL (after redirects), the
/// status code and the header fields (repeated fields combined with ", ").
struct HTTPURLResponse {
  URL url;
  int statusCode = 0;
  HTTPHeaderFields allHeaderFields;

  std::optional<std::string> value(std::string_view forHTTPHeaderField) const {
    return allHeaderFields.value(forHTTPHeaderField);
  }
};

/// Called once per task on the session's callback queue: the body and the
/// response when the exchange completed (any status code; the body is empty,
/// never absent, when the server sent none), or only the error when it failed.
/// A reply that ends before the blank line closing its header section did not
/// complete: it fails with -1005 networkConnectionLost.
using DataTaskCompletion = std::function<void(std::optional<Bytes> data,
                                              std::optional<HTTPURLResponse> response,
                                              std::optional<URLError> error)>;

/// Settings of one session.
struct URLSessionConfiguration {
  /// The time-out, in seconds, of requests whose own time-out is not positive
  /// (see URLRequest::timeoutInterval).
  double timeoutIntervalForRequest = 60;
  /// Connections kept open to one host at most; further requests wait.
  long httpMaximumConnectionsPerHost = 6;
  /// Largest response body accepted (after content decoding); a larger one
  /// fails with -1103 dataLengthExceedsMaximum.
  std::size_t maximumResponseBodySize = 64u * 1024 * 1024;
  /// Redirects followed at most (http and https only); one more fails with
  /// -1007 httpTooManyRedirects.
  long maximumRedirects = 16;
};

class URLSessionEngine;

/// One request/response exchange. Made suspended by URLSession::dataTask;
/// resume() starts it. Thread-safe. The session keeps a running task alive.
class VELTRANA_EXPORT URLSessionDataTask : public std::enable_shared_from_this<URLSessionDataTask> {
 public:
  enum class State { suspended, running, completed };

  std::uint64_t taskIdentifier() const { return identifier_; }
  const URLRequest& originalRequest() const { return request_; }
  State state() const;

  /// Starts the exchange; does nothing unless the task is suspended.
  void resume();
  /// Ends a task that has not completed: its completion receives -999
  /// cancelled. Does nothing once the task has completed.
  void cancel();

  /// Made by URLSession::dataTask.
  URLSessionDataTask(std::shared_ptr<URLSessionEngine> engine, std::uint64_t identifier,
                     URLRequest request, DataTaskCompletion completion);

 private:
  friend class URLSessionEngine;
  /// Claims the one completion of the task and marks it completed; false
  /// when it was claimed before. The winner alone then takes completion_.
  VELTRANA_NO_EXPORT bool claimCompletion();

  std::shared_ptr<URLSessionEngine> engine_;
  const std::uint64_t identifier_;
  const URLRequest request_;
  DataTaskCompletion completion_;  // handed over once, by claimCompletion's winner

  mutable std::mutex mutex_;
  State state_ = State::suspended;  // guarded by mutex_
};

/// Performs data tasks over HTTP and HTTPS on libcurl: one worker thread runs
/// a multi handle for all of the session's transfers, so connections to a
/// host are kept open and reused. Redirects (301, 302, 303, 307 and 308 with a
/// Location) are followed, to http and https only: after a 303 the target is
/// fetched with GET (HEAD stays HEAD) and without the body; after a 301 or 302
/// a POST becomes a GET without its body; any other method is repeated with
/// its body, and 307 and 308 repeat the request unchanged. Authorization and
/// Cookie fields go only to the scheme, host and port of the request itself.
/// Compressed responses are decoded. Completions run on the session's callback
/// queue, a serial queue of the environment's runtime.
///
/// Destroying the session cancels its unfinished tasks (their completions
/// receive -999) and stops the worker. Thread-safe.
class VELTRANA_EXPORT URLSession {
 public:
  /// The environment's shared session, made on first use.
  static std::shared_ptr<URLSession> shared(Environment& env);

  explicit URLSession(Environment& env, URLSessionConfiguration configuration = {});
  ~URLSession();
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;

  /// A suspended task for `request`; call resume() on it.
  std::shared_ptr<URLSessionDataTask> dataTask(URLRequest request, DataTaskCompletion completion);

  const URLSessionConfiguration& configuration() const { return configuration_; }
  /// The serial queue on which completions run.
  std::shared_ptr<DispatchQueue> callbackQueue() const { return callbackQueue_; }
  /// Tasks resumed and not yet completed. Their completions are submitted to
  /// the callback queue before they stop counting.
  std::size_t tasksInFlight() const;

 private:
  URLSessionConfiguration configuration_;
  std::shared_ptr<DispatchQueue> callbackQueue_;
  std::shared_ptr<URLSessionEngine> engine_;
};

}  // namespace veltrana::platform
