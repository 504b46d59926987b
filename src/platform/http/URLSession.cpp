#include "veltrana/platform/http/URLSession.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/EnvironmentInternals.h"
#include "platform/http/CurlErrors.h"

namespace veltrana::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

void initializeCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw std::runtime_error("libcurl could not be initialised");
  });
}

// RFC 9110 token characters: what a method or a header field name may hold.
bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) {
      switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
          ok = true;
          break;
        default:
          break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

// A field value may not break the header block (no CR, LF or NUL).
bool isSendableFieldValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The scheme, host and port of a URL as libcurl reads it (the port filled in
// from the scheme when the URL gives none), the host in lower case; nothing
// when libcurl cannot read the URL.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

std::optional<Origin> originOf(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return std::nullopt;
  std::optional<Origin> origin;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* parts[3] = {nullptr, nullptr, nullptr};
    if (curl_url_get(parsed, CURLUPART_SCHEME, &parts[0], 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &parts[1], 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &parts[2], CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = Origin{parts[0], parts[1], parts[2]};
      for (char& c : origin->host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (char* part : parts) curl_free(part);
  }
  curl_url_cleanup(parsed);
  return origin;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

// The worker side of a session: owns the multi handle and the thread that
// drives it. Tasks keep the engine alive, so a task resumed after its session
// is gone still completes (with -999 cancelled).
class URLSessionEngine : public std::enable_shared_from_this<URLSessionEngine> {
 public:
  URLSessionEngine(URLSessionConfiguration configuration, std::shared_ptr<DispatchQueue> queue)
      : configuration_(configuration), queue_(std::move(queue)) {
    initializeCurlOnce();
    multi_ = curl_multi_init();
    if (!multi_) throw std::runtime_error("libcurl multi handle could not be made");
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS,
                      std::max(1L, configuration_.httpMaximumConnectionsPerHost));
    worker_ = std::thread([this] { run(); });
  }

  ~URLSessionEngine() {
    shutdown();
    curl_multi_cleanup(multi_);
  }

  // Stops the worker; every unfinished task completes with -999. Idempotent.
  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (worker_.joinable()) worker_.join();
  }

  void submit(std::shared_ptr<URLSessionDataTask> task) {
    {
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        ++inFlight_;
        commands_.push_back({Command::start, std::move(task)});
        curl_multi_wakeup(multi_);
        return;
      }
    }
    deliver(*task, std::nullopt, std::nullopt, URLError::make(URLError::cancelled));
  }

  void cancel(std::shared_ptr<URLSessionDataTask> task) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // the worker cancels everything on its way out
    commands_.push_back({Command::cancel, std::move(task)});
    curl_multi_wakeup(multi_);
  }

  std::size_t inFlight() const {
    std::lock_guard lock(mutex_);
    return inFlight_;
  }

  // Hands the outcome to the task's completion on the callback queue, once.
  void deliver(URLSessionDataTask& task, std::optional<Bytes> data,
               std::optional<HTTPURLResponse> response, std::optional<URLError> error) {
    if (!task.claimCompletion()) return;
    DataTaskCompletion completion = std::move(task.completion_);
    task.completion_ = nullptr;
    if (!completion) return;
    queue_->async([completion = std::move(completion), data = std::move(data),
                   response = std::move(response), error = std::move(error)]() mutable {
      completion(std::move(data), std::move(response), std::move(error));
    });
  }

 private:
  struct Command {
    enum Kind { start, cancel } kind;
    std::shared_ptr<URLSessionDataTask> task;
  };

  // One transfer on the multi handle; touched by the worker thread only.
  struct Transfer {
    std::shared_ptr<URLSessionDataTask> task;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    // The exchange under way: the first is the task's request, each followed
    // redirect the next.
    std::string url;
    std::string method;
    bool sendsBody = true;  // false once a redirect has turned the request into a GET
    long redirects = 0;
    Bytes received;
    HTTPHeaderFields responseHeaders;
    // The current response's header section ended with its blank line; a
    // reply that stops before it is not a response.
    bool headerSectionComplete = false;
    std::size_t maximumBodySize = 0;
    bool bodyTooLarge = false;
    // The time-out runs from the last progress the callbacks see (see
    // URLRequest::timeoutInterval). libcurl hands a response header over to
    // the header and debug callbacks alike only once its line is complete,
    // and counts body bytes alone as download progress, so the bytes of a
    // header line still incomplete cannot count.
    SteadyClock::duration idleLimit{};
    SteadyClock::time_point lastActivity{};
    curl_off_t lastProgress = -1;

    ~Transfer() {
      if (easy) curl_easy_cleanup(easy);
      if (headers) curl_slist_free_all(headers);
    }
  };

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    transfer->lastActivity = SteadyClock::now();
    if (transfer->received.size() + n > transfer->maximumBodySize) {
      transfer->bodyTooLarge = true;
      return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    transfer->received.insert(transfer->received.end(), data, data + n);
    return n;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    transfer->lastActivity = SteadyClock::now();
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response begins (after an interim 1xx).
      transfer->responseHeaders = HTTPHeaderFields();
      transfer->headerSectionComplete = false;
      return n;
    }
    if (line == "\r\n" || line == "\n") {
      transfer->headerSectionComplete = true;
      return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return n;
    transfer->responseHeaders.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    return n;
  }

  static int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* transfer = static_cast<Transfer*>(user);
    curl_off_t progress = dlnow + ulnow;
    if (progress != transfer->lastProgress) {
      transfer->lastProgress = progress;
      transfer->lastActivity = SteadyClock::now();
    }
    return 0;
  }

  // Checks that the task's request can be sent as given and sets up its
  // first exchange, or says why it cannot be sent.
  std::optional<URLError> configure(Transfer& transfer) {
    const URLRequest& request = transfer.task->originalRequest();
    std::string scheme = request.url().scheme();
    if (scheme != "http" && scheme != "https") return URLError::make(URLError::unsupportedURL);
    if (!originOf(request.url().absoluteString())) return URLError::make(URLError::badURL);
    if (!isToken(request.httpMethod())) return URLError::make(URLError::badURL);
    for (const auto& [name, value] : request.allHTTPHeaderFields().fields()) {
      if (!isToken(name) || !isSendableFieldValue(value)) return URLError::make(URLError::badURL);
    }

    double timeout = request.timeoutInterval();
    if (!(timeout > 0) || !std::isfinite(timeout)) timeout = configuration_.timeoutIntervalForRequest;
    if (!(timeout > 0) || !std::isfinite(timeout)) timeout = URLRequest::kDefaultTimeoutInterval;
    transfer.idleLimit = std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(std::min(timeout, 1e9)));
    transfer.maximumBodySize = configuration_.maximumResponseBodySize;

    transfer.url = request.url().absoluteString();
    transfer.method = request.httpMethod();
    transfer.sendsBody = true;
    return setUpExchange(transfer);
  }

  // Sets up the easy handle for the transfer's current URL and method: the
  // task's request, or the request a followed redirect asks for.
  std::optional<URLError> setUpExchange(Transfer& transfer) {
    const URLRequest& request = transfer.task->originalRequest();
    const std::string& method = transfer.method;

    // Credentials go only to the scheme, host and port the request named.
    bool credentials =
        transfer.redirects == 0 || originOf(transfer.url) == originOf(request.url().absoluteString());
    if (transfer.headers) curl_slist_free_all(transfer.headers);
    transfer.headers = nullptr;
    for (const auto& [name, value] : request.allHTTPHeaderFields().fields()) {
      if (!credentials && (equalsIgnoringCase(name, "Authorization") || equalsIgnoringCase(name, "Cookie")))
        continue;
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      transfer.headers = curl_slist_append(transfer.headers, line.c_str());
    }
    const auto& fields = request.allHTTPHeaderFields();
    // libcurl's own defaults that the request did not ask for.
    if (!fields.value("Expect")) transfer.headers = curl_slist_append(transfer.headers, "Expect:");
    if (!fields.value("Content-Type"))
      transfer.headers = curl_slist_append(transfer.headers, "Content-Type:");

    if (transfer.easy) {
      curl_easy_reset(transfer.easy);  // keeps the connection cache
    } else {
      transfer.easy = curl_easy_init();
      if (!transfer.easy) return URLError::make(URLError::unknown);
    }
    CURL* easy = transfer.easy;
    curl_easy_setopt(easy, CURLOPT_URL, transfer.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, not by libcurl: it keeps a method set as a
    // custom request on every redirect while it drops the body.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &URLSessionEngine::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &URLSessionEngine::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &URLSessionEngine::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

    const std::optional<Bytes> none;
    const auto& body = transfer.sendsBody ? request.httpBody() : none;
    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (body || method == "POST") {
      static const char kEmpty[] = "";
      const char* bytes = body && !body->empty() ? reinterpret_cast<const char*>(body->data()) : kEmpty;
      curl_off_t size = body ? static_cast<curl_off_t>(body->size()) : 0;
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bytes);
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    transfer.received.clear();
    transfer.responseHeaders = HTTPHeaderFields();
    transfer.headerSectionComplete = false;
    transfer.lastProgress = -1;
    transfer.lastActivity = SteadyClock::now();
    return std::nullopt;
  }

  // Where the finished exchange's response sends the request next, when it
  // is a redirect to follow (301, 302, 303, 307 or 308 with a Location).
  static std::optional<std::string> redirectTarget(const Transfer& transfer) {
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)
      return std::nullopt;
    char* target = nullptr;
    if (curl_easy_getinfo(transfer.easy, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target)
      return std::nullopt;
    return std::string(target);
  }

  // Starts the exchange a redirect asks for on the transfer's handle, or
  // says why the task fails. After a 303 the target is fetched with GET
  // (HEAD stays HEAD); after a 301 or 302 a POST becomes a GET; every other
  // method is repeated as it was, with its body.
  std::optional<URLError> follow(Transfer& transfer, std::string target) {
    if (configuration_.maximumRedirects >= 0 && transfer.redirects >= configuration_.maximumRedirects)
      return URLError::make(URLError::httpTooManyRedirects);
    std::optional<URL> url = URL::make(target);
    if (!url) return URLError::make(URLError::badURL);
    if (url->scheme() != "http" && url->scheme() != "https") return URLError::make(URLError::unsupportedURL);
    if (!originOf(target)) return URLError::make(URLError::badURL);

    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    bool toGet = (status == 303 && transfer.method != "HEAD") ||
                 ((status == 301 || status == 302) && transfer.method == "POST");
    curl_multi_remove_handle(multi_, transfer.easy);
    ++transfer.redirects;
    transfer.url = std::move(target);
    if (toGet) {
      transfer.method = "GET";
      transfer.sendsBody = false;
    }
    if (auto error = setUpExchange(transfer)) return error;
    if (curl_multi_add_handle(multi_, transfer.easy) != CURLM_OK) return URLError::make(URLError::unknown);
    return std::nullopt;
  }

  void start(std::shared_ptr<URLSessionDataTask> task) {
    auto transfer = std::make_unique<Transfer>();
    transfer->task = std::move(task);
    if (auto error = configure(*transfer)) {
      finish(std::move(transfer), *error);
      return;
    }
    if (curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
      finish(std::move(transfer), URLError::make(URLError::unknown));
      return;
    }
    CURL* easy = transfer->easy;
    active_.emplace(easy, std::move(transfer));
  }

  void cancelTransfer(const std::shared_ptr<URLSessionDataTask>& task) {
    for (auto it = active_.begin(); it != active_.end(); ++it) {
      if (it->second->task == task) {
        finishActive(it, URLError::make(URLError::cancelled));
        return;
      }
    }
  }

  using ActiveMap = std::map<CURL*, std::unique_ptr<Transfer>>;

  void finishActive(ActiveMap::iterator it, std::optional<URLError> error) {
    std::unique_ptr<Transfer> transfer = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, transfer->easy);
    finish(std::move(transfer), std::move(error));
  }

  // Completes the task of a transfer that is not on the multi handle.
  void finish(std::unique_ptr<Transfer> transfer, std::optional<URLError> error) {
    std::optional<HTTPURLResponse> response;
    std::optional<Bytes> data;
    if (!error) {
      long status = 0;
      curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status <= 0) {
        error = URLError::make(URLError::badServerResponse);
      } else {
        char* effective = nullptr;
        curl_easy_getinfo(transfer->easy, CURLINFO_EFFECTIVE_URL, &effective);
        std::optional<URL> url = effective ? URL::make(effective) : std::nullopt;
        response = HTTPURLResponse{url ? *url : transfer->task->originalRequest().url(),
                                   static_cast<int>(status), std::move(transfer->responseHeaders)};
        data = std::move(transfer->received);
      }
    }
    std::shared_ptr<URLSessionDataTask> task = transfer->task;
    transfer.reset();
    if (error) {
      deliver(*task, std::nullopt, std::nullopt, std::move(error));
    } else {
      deliver(*task, std::move(data), std::move(response), std::nullopt);
    }
    std::lock_guard lock(mutex_);
    --inFlight_;
  }

  void collectFinished() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto it = active_.find(message->easy_handle);
      if (it == active_.end()) continue;
      CURLcode code = message->data.result;
      std::optional<URLError> error;
      if (code != CURLE_OK) {
        if (it->second->bodyTooLarge) {
          error = URLError::make(URLError::dataLengthExceedsMaximum);
        } else {
          long osErrno = 0;
          curl_easy_getinfo(it->second->easy, CURLINFO_OS_ERRNO, &osErrno);
          error = urlErrorForCurlCode(code, osErrno);
        }
      } else if (!it->second->headerSectionComplete) {
        // The connection closed inside the header section: libcurl takes
        // that for the end of the response.
        error = URLError::make(URLError::networkConnectionLost);
      } else if (auto target = redirectTarget(*it->second)) {
        error = follow(*it->second, std::move(*target));
        if (!error) continue;  // the transfer runs again, for the target
      }
      finishActive(it, std::move(error));
    }
  }

  void expireIdleTransfers() {
    auto now = SteadyClock::now();
    for (auto it = active_.begin(); it != active_.end();) {
      auto next = std::next(it);
      if (now - it->second->lastActivity >= it->second->idleLimit)
        finishActive(it, URLError::make(URLError::timedOut));
      it = next;
    }
  }

  int waitMilliseconds() const {
    auto wait = std::chrono::milliseconds(1000);
    auto now = SteadyClock::now();
    for (const auto& [easy, transfer] : active_) {
      auto left = transfer->lastActivity + transfer->idleLimit - now;
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    return static_cast<int>(std::max<std::int64_t>(0, wait.count()));
  }

  void run() {
    for (;;) {
      std::deque<Command> commands;
      bool stop;
      {
        std::lock_guard lock(mutex_);
        commands.swap(commands_);
        stop = stopping_;
      }
      for (auto& command : commands) {
        if (command.kind == Command::start) {
          if (stop) {
            auto transfer = std::make_unique<Transfer>();
            transfer->task = std::move(command.task);
            finish(std::move(transfer), URLError::make(URLError::cancelled));
          } else {
            start(std::move(command.task));
          }
        } else if (!stop) {
          cancelTransfer(command.task);
        }
      }
      if (stop) break;
      int running = 0;
      curl_multi_perform(multi_, &running);
      collectFinished();
      expireIdleTransfers();
      curl_multi_poll(multi_, nullptr, 0, waitMilliseconds(), nullptr);
    }
    while (!active_.empty()) finishActive(active_.begin(), URLError::make(URLError::cancelled));
  }

  const URLSessionConfiguration configuration_;
  const std::shared_ptr<DispatchQueue> queue_;
  CURLM* multi_ = nullptr;
  std::thread worker_;
  ActiveMap active_;  // worker thread only

  mutable std::mutex mutex_;
  std::deque<Command> commands_;  // guarded by mutex_
  std::size_t inFlight_ = 0;      // guarded by mutex_
  bool stopping_ = false;         // guarded by mutex_
};

URLSessionDataTask::URLSessionDataTask(std::shared_ptr<URLSessionEngine> engine,
                                       std::uint64_t identifier, URLRequest request,
                                       DataTaskCompletion completion)
    : engine_(std::move(engine)), identifier_(identifier), request_(std::move(request)),
      completion_(std::move(completion)) {}

URLSessionDataTask::State URLSessionDataTask::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool URLSessionDataTask::claimCompletion() {
  std::lock_guard lock(mutex_);
  if (state_ == State::completed) return false;
  state_ = State::completed;
  return true;
}

void URLSessionDataTask::resume() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::suspended) return;
    state_ = State::running;
  }
  engine_->submit(shared_from_this());
}

void URLSessionDataTask::cancel() {
  State state;
  {
    std::lock_guard lock(mutex_);
    state = state_;
  }
  if (state == State::suspended) {
    engine_->deliver(*this, std::nullopt, std::nullopt, URLError::make(URLError::cancelled));
  } else if (state == State::running) {
    engine_->cancel(shared_from_this());
  }
}

std::shared_ptr<URLSession> URLSession::shared(Environment& env) {
  return EnvironmentInternals::service<URLSession>(env, [&env] { return std::make_shared<URLSession>(env); });
}

URLSession::URLSession(Environment& env, URLSessionConfiguration configuration)
    : configuration_(configuration),
      callbackQueue_(env.runtime().makeSerialQueue("com.veltrana.urlsession.callbacks")),
      engine_(std::make_shared<URLSessionEngine>(configuration_, callbackQueue_)) {}

URLSession::~URLSession() { engine_->shutdown(); }

std::shared_ptr<URLSessionDataTask> URLSession::dataTask(URLRequest request,
                                                         DataTaskCompletion completion) {
  static std::atomic<std::uint64_t> nextIdentifier{1};
  return std::make_shared<URLSessionDataTask>(engine_, nextIdentifier++, std::move(request),
                                              std::move(completion));
}

std::size_t URLSession::tasksInFlight() const { return engine_->inFlight(); }

}  // namespace veltrana::platform
