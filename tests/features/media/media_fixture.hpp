// Small media files made by ffmpeg's own sources for the media tests, and a PATH that hides
// some of the media programs.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/child_process.hpp"

namespace halcyra::testing {

// Runs ffmpeg with the arguments (quiet, overwriting), bounded to 60 s; true on success.
inline bool make_media(const std::vector<std::string>& args) {
  platform::ChildOptions options;
  options.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  auto run = platform::run_child_to_end(options, std::nullopt, std::chrono::seconds(60));
  return run.exit_code == 0;
}

// The raw output of a program run to its end (bounded to 60 s).
inline std::string program_output(const std::vector<std::string>& argv) {
  platform::ChildOptions options;
  options.argv = argv;
  return platform::run_child_to_end(options, std::nullopt, std::chrono::seconds(60)).stdout_bytes;
}

// PATH limited to a folder holding links to the named programs only, for its life.
class OnlyPrograms {
 public:
  OnlyPrograms(const std::filesystem::path& dir, const std::vector<std::string>& programs)
      : dir_(dir / "only-bin") {
    std::filesystem::create_directories(dir_);
    for (const auto& p : programs)
      if (auto found = platform::find_on_path(p)) std::filesystem::create_symlink(*found, dir_ / p);
    old_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~OnlyPrograms() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::filesystem::path dir_;
  std::string old_;
};

}  // namespace halcyra::testing
