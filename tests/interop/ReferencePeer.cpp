/*
 * Runs the reference peer as a node child process and exchanges one JSON object per line with it
 * over two pipes. installedModules finds the node_modules directory, either from an environment
 * override or from the setup script's --path output. The constructor starts node with NODE_PATH
 * set to that directory. request writes a line, then reads until a full answer line arrives or a
 * deadline passes, and call also checks the ok field. Bytes read past one answer stay in buffered_
 * for the next request; the destructor closes the peer's input so it exits, and kills it if it
 * does not.
 */
#include "ReferencePeer.h"

#include <string_view>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace veltrana::interop {
namespace {

// VELTRANA_SOURCE_DIR must be defined by the build; the setup script and peer.js are found under
// it.
const std::string kInteropDir = std::string(VELTRANA_SOURCE_DIR) + "/tests/interop";

}  // namespace

bool ReferencePeer::isRequired() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

std::optional<std::string> ReferencePeer::installedModules(std::string& why) {
  // A non-empty override is returned as is, without running the script or checking for node.
  if (const char* given = std::getenv("VELTRANA_INTEROP_NODE_MODULES"); given != nullptr && *given != '\0') {
    return std::string(given);
  }
  // The path is single-quoted so the shell keeps spaces in it; the script's error output is thrown
  // away.
  std::string command = "'" + kInteropDir + "/setup-reference' --path 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    why = "cannot run tests/interop/setup-reference";
    return std::nullopt;
  }
  std::string output;
  std::array<char, 512> chunk{};
  while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe) != nullptr) output += chunk.data();
  int status = pclose(pipe);
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  if (status != 0 || output.empty()) {
    why =
        "the reference implementation is not installed: run tests/interop/setup-reference (needs Node and "
        "npm)";
    return std::nullopt;
  }
  if (std::system("node --version >/dev/null 2>&1") != 0) {
    why = "node is not on PATH";
    return std::nullopt;
  }
  return output;
}

ReferencePeer::ReferencePeer(const std::string& nodeModules) {
  int in[2];
  int out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child. dup2 clears that flag on the
  // descriptor it creates, so the child's stdin and stdout stay open. Without it the child would
  // hold the write end of its own input, and closing toPeer_ would never give it end of file.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

  std::vector<std::string> environment;
  // Any inherited NODE_PATH is dropped so the directory given here is the only one.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "NODE_PATH=", 10) != 0) environment.emplace_back(*e);
  }
  environment.push_back("NODE_PATH=" + nodeModules);
  std::vector<char*> envp;
  // envp points into the strings of environment, which must outlive posix_spawnp.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string script = kInteropDir + "/peer.js";
  std::string node = "node";
  char* argv[] = {node.data(), script.data(), nullptr};

  // posix_spawnp finds node on PATH and returns an error number instead of setting errno.
  int result = posix_spawnp(&pid_, "node", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends, so a read sees end of file once the child exits.
  close(in[0]);
  close(out[1]);
  toPeer_ = in[1];
  fromPeer_ = out[0];
  // The constructor throws, so the destructor will not run; both remaining descriptors are closed
  // here instead.
  if (result != 0) {
    close(toPeer_);
    close(fromPeer_);
    throw std::runtime_error(std::string("cannot start node: ") + std::strerror(result));
  }
}

ReferencePeer::~ReferencePeer() {
  if (toPeer_ >= 0) close(toPeer_);  // the peer ends when its input ends
  if (pid_ > 0) {
    // Give it a moment to leave on its own, then make sure it is gone.
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      pollfd none{};
      // poll with no descriptors serves as a 20 ms sleep.
      poll(&none, 0, 20);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // A blocking wait after SIGKILL reaps the child so no zombie is left.
      waitpid(pid_, nullptr, 0);
    }
  }
  if (fromPeer_ >= 0) close(fromPeer_);
}

nlohmann::json ReferencePeer::request(const nlohmann::json& request, std::chrono::milliseconds timeout) {
  std::string line = request.dump() + "\n";
  // Loops until the whole line is written, since write may take only part of it.
  for (std::size_t written = 0; written < line.size();) {
    ssize_t n = write(toPeer_, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the reference peer is gone");
    written += static_cast<std::size_t>(n);
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // An answer already in the buffer is returned before any new read.
    if (auto end = buffered_.find('\n'); end != std::string::npos) {
      std::string answer = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return nlohmann::json::parse(answer);
    }
    // Recomputed on each pass, so interrupted or empty polls do not extend the total wait.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the reference peer did not answer in time");
    pollfd ready{fromPeer_, POLLIN, 0};
    int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    // A poll that timed out goes back round to the deadline check, which then throws.
    if (polled <= 0) continue;
    std::array<char, 4096> chunk{};
    ssize_t n = read(fromPeer_, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes is end of file, meaning the child has exited.
    if (n <= 0) throw std::runtime_error("the reference peer exited");
    buffered_.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

nlohmann::json ReferencePeer::call(const nlohmann::json& request) {
  nlohmann::json answer = this->request(request);
  // A missing ok field counts as a failure; the error names the op and gives the peer's error
  // text.
  if (!answer.value("ok", false)) {
    throw std::runtime_error("reference peer: " + request.value("op", std::string()) + ": " +
                             answer.value("error", std::string("no error text")));
  }
  return answer;
}

}  // namespace veltrana::interop
