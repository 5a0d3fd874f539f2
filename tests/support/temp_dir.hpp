// A temporary folder for tests, removed with the object (whole, even while a process the test
// started still writes into it for a moment). No project library needed.
#pragma once

#include <filesystem>

namespace halcyra::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace halcyra::testing
