// Temporary directories and whole-file reads and writes.
#pragma once

#include <filesystem>
#include <string>

namespace loomlink::testing {

// A fresh directory (mkdtemp under the system's temporary directory), removed with everything in it
// at the end unless keep is set (to look at it after a failure). prefix names it: "/tmp/<prefix>-XXXXXX".
struct TempDir {
  explicit TempDir(const std::string& prefix = "loomlink-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path operator/(const std::filesystem::path& p) const { return std::filesystem::path(path) / p; }

  std::string path;
  bool keep = false;
};

// The whole file, or "" when it cannot be read.
std::string slurp(const std::filesystem::path& p);

// Replaces the file with text, making its folder first.
void writeFile(const std::filesystem::path& p, const std::string& text);

}  // namespace loomlink::testing
