// Writes keychain items and user defaults until it is killed, reporting on
// stdout each write that has committed: "<n>\n" once item n, the counter item
// and the defaults entry "last" hold n.
//
// Usage: keychain_crash_writer <directory> <first n>

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/defaults/UserDefaults.h"
#include "platform/keychain/Keychain.h"
#include "CrashPattern.h"

using namespace veltrana;
using namespace veltrana::platform;

namespace {

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

OSStatus save(Keychain& keychain, const std::string& account, const Bytes& data) {
  KeychainQuery query;
  query.service = kCrashService;
  query.account = toBytes(account);
  query.valueData = data;
  OSStatus status = keychain.add(query);
  if (status != errSecDuplicateItem) return status;
  query.valueData.reset();
  KeychainChanges changes;
  changes.valueData = data;
  return keychain.update(query, changes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  // Never outlive the test that started us.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::signal(SIGPIPE, SIG_IGN);
  std::filesystem::path directory = argv[1];
  long first = std::strtol(argv[2], nullptr, 10);
  auto keychain = Keychain::open(directory / Keychain::kFileName);
  auto defaults = UserDefaults::open(directory / UserDefaults::kFileName);
  for (long n = first; n < first + 1000000; ++n) {
    if (save(*keychain, crashItemAccount(n), crashItemData(n)) != errSecSuccess) return 3;
    if (save(*keychain, "counter", toBytes(std::to_string(n))) != errSecSuccess) return 3;
    if (!defaults->set(PropertyList(static_cast<std::int64_t>(n)), "last")) return 3;
    if (!writeAll(STDOUT_FILENO, std::to_string(n) + "\n")) return 4;
  }
  return 0;
}
