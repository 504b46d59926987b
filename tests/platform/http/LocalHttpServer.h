#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace veltrana::testing {

/// An HTTP server on 127.0.0.1 and a port the system picks, served on its own
/// thread for the life of the object. Register handlers through server()
/// before the first request.
class LocalHttpServer {
 public:
  LocalHttpServer() {
    // Without it a kept-alive connection waits on delayed acknowledgements.
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a port on 127.0.0.1");
    // bind_to_any_port also listens: connections wait in the backlog until
    // the thread below accepts them.
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      served_ = true;
    });
    // stop() only ends a server that has entered its accept loop: one stopped
    // before that (a test that never reaches the server, on a busy machine)
    // would then serve for ever and the destructor's join would hang. The
    // library offers no notification, so this polls, bounded.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running() && !served_) {
      if (std::chrono::steady_clock::now() > limit) {
        server_.stop();
        thread_.join();
        throw std::runtime_error("the local HTTP server did not start");
      }
      std::this_thread::yield();
    }
  }
  ~LocalHttpServer() {
    gate_.open();
    server_.stop();
    thread_.join();
  }
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  httplib::Server& server() { return server_; }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return "http://" + host() + path; }

  /// A gate handlers can wait at until the test opens it (or the server goes).
  class Gate {
   public:
    /// Blocks until open(); answers false when the wait gave up after `limit`.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
      std::unique_lock lock(mutex_);
      ++waiting_;
      cv_.notify_all();
      return cv_.wait_for(lock, limit, [this] { return open_; });
    }
    void open() {
      std::lock_guard lock(mutex_);
      open_ = true;
      cv_.notify_all();
    }
    /// Waits (bounded) until some handler waits at the gate.
    bool waitForArrival(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
      std::unique_lock lock(mutex_);
      return cv_.wait_for(lock, limit, [this] { return waiting_ > 0; });
    }

   private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    int waiting_ = 0;
  };
  Gate& gate() { return gate_; }

 private:
  httplib::Server server_;
  Gate gate_;
  int port_ = 0;
  std::atomic<bool> served_{false};  // the accept loop has ended
  std::thread thread_;
};

/// A port on 127.0.0.1 that refuses connections: bound, never listening, held
/// for the life of the object so nothing else takes it.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot bind a port on 127.0.0.1");
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace veltrana::testing
