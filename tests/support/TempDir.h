#pragma once

#include <filesystem>
#include <string>

namespace veltrana::testing {

/// A fresh directory under the system temporary directory, removed with
/// everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "veltrana-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace veltrana::testing
