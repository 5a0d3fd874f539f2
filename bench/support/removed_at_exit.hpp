// A folder a benchmark generates once per run (a repository, a tree of files) and removes
// when the program ends.
#pragma once

#include <filesystem>
#include <system_error>
#include <utility>

namespace halcyra::bench {

class RemovedAtExit {
 public:
  explicit RemovedAtExit(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemovedAtExit() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  RemovedAtExit(const RemovedAtExit&) = delete;
  RemovedAtExit& operator=(const RemovedAtExit&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace halcyra::bench
