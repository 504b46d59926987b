#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace veltrana::interop {

/// The reference implementation's peer (peer.js) as a child process, spoken
/// to in line-delimited JSON. Every wait for an answer is bounded.
class ReferencePeer {
 public:
  /// The node_modules directory holding the reference implementation, as
  /// tests/interop/setup-reference reports it without installing anything;
  /// nothing when it is not installed or Node is missing. `why` gets the reason.
  static std::optional<std::string> installedModules(std::string& why);

  /// Whether the live tests must run: in continuous integration (the
  /// environment variable CI is "true") a missing reference fails them
  /// instead of skipping them.
  static bool isRequired();

  /// Starts `node peer.js`; throws std::runtime_error when it cannot.
  explicit ReferencePeer(const std::string& nodeModules);
  ~ReferencePeer();
  ReferencePeer(const ReferencePeer&) = delete;
  ReferencePeer& operator=(const ReferencePeer&) = delete;

  /// Sends one request and waits (bounded) for its answer. Throws
  /// std::runtime_error when the peer does not answer in time or exits.
  nlohmann::json request(const nlohmann::json& request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

  /// Like request, and throws std::runtime_error when the answer is not ok.
  nlohmann::json call(const nlohmann::json& request);

 private:
  pid_t pid_ = -1;
  int toPeer_ = -1;
  int fromPeer_ = -1;
  std::string buffered_;
};

}  // namespace veltrana::interop
