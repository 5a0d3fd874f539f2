// Runs a program a benchmark's fixture needs (git init, add, commit) to its end, failing the
// benchmark when it fails; commits get an author and committer of their own.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process/child_process.hpp"

namespace halcyra::bench {

inline void must_run(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  platform::ChildOptions options;
  options.argv = argv;
  options.cwd = cwd;
  options.env = {{"GIT_AUTHOR_NAME", "b"}, {"GIT_AUTHOR_EMAIL", "b@b"},
                 {"GIT_COMMITTER_NAME", "b"}, {"GIT_COMMITTER_EMAIL", "b@b"}};
  if (platform::run_child_to_end(options, std::nullopt).exit_code != 0)
    throw std::runtime_error(argv[0] + " failed");
}

}  // namespace halcyra::bench
