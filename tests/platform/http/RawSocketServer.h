#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veltrana::testing {

/// A server on 127.0.0.1 that answers every connection with the same bytes,
/// written as they are (at once, or in pieces at a set pace), and then closes
/// it: for replies no HTTP library would send (a header section cut off, a
/// status line and nothing else, a header section a byte at a time). It reads
/// the request up to the blank line ending its header section (and at most
/// 64 KiB, waiting at most two seconds) before it answers. Connections are
/// served one after the other on the server's own thread; a paced reply ends
/// early when the client closes the connection.
class RawSocketServer {
 public:
  explicit RawSocketServer(std::string reply = {}) : pieces_{std::move(reply)} {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (listener_ < 0 || ::pipe(stop_) != 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::listen(listener_, 16) != 0) {
      closeAll();
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawSocketServer() {
    char wake = 1;
    (void)!::write(stop_[1], &wake, 1);
    thread_.join();
    closeAll();
  }
  RawSocketServer(const RawSocketServer&) = delete;
  RawSocketServer& operator=(const RawSocketServer&) = delete;

  /// Replaces the bytes sent to the connections that come next.
  void setReply(std::string reply) { setPacedReply({std::move(reply)}, {}); }
  /// Replaces them with pieces sent one after the other, `gap` before each
  /// piece after the first.
  void setPacedReply(std::vector<std::string> pieces, std::chrono::milliseconds gap) {
    std::lock_guard lock(mutex_);
    pieces_ = std::move(pieces);
    gap_ = gap;
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  /// Connections answered so far.
  int served() const { return served_; }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents) return;
      if (!(fds[1].revents & POLLIN)) continue;
      int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      readRequestHead(connection);
      std::vector<std::string> pieces;
      std::chrono::milliseconds gap;
      {
        std::lock_guard lock(mutex_);
        pieces = pieces_;
        gap = gap_;
      }
      bool stopping = false;
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0 && !pause(connection, gap, stopping)) break;
        if (!sendAll(connection, pieces[i])) break;
      }
      ::shutdown(connection, SHUT_WR);
      ::close(connection);
      ++served_;
      if (stopping) return;
    }
  }

  static bool sendAll(int connection, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      ssize_t n = ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Waits `gap` between two pieces of a reply; false when the client has
  // closed the connection or the server is stopping (then `stopping` is set).
  bool pause(int connection, std::chrono::milliseconds gap, bool& stopping) {
    auto limit = std::chrono::steady_clock::now() + gap;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      pollfd fds[2] = {{stop_[0], POLLIN, 0}, {connection, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
      if (fds[0].revents) {
        stopping = true;
        return false;
      }
      if (fds[1].revents) {
        char buffer[4096];
        if (::recv(connection, buffer, sizeof(buffer), 0) <= 0) return false;  // closed by the client
      }
    }
  }

  static void readRequestHead(int connection) {
    std::string head;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd fd{connection, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return;
      char buffer[4096];
      ssize_t n = ::recv(connection, buffer, sizeof(buffer), 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void closeAll() {
    for (int fd : {listener_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }

  std::mutex mutex_;
  std::vector<std::string> pieces_;  // guarded by mutex_
  std::chrono::milliseconds gap_{};  // guarded by mutex_
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> served_{0};
  std::thread thread_;
};

}  // namespace veltrana::testing
