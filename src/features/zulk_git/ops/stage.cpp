#include "features/zulk_git/ops/stage.hpp"

#include "features/zulk_git/internal/status_cache.hpp"
#include "features/zulk_git/suite/repo.hpp"

namespace halcyra::zulk_git::ops {

namespace {

// The path after "--", so "-x" is never read as an option (the runner keeps it a name, never a
// pattern).
GitArgs file_args(std::initializer_list<const char*> command, const std::string& rel) {
  GitArgs args(command.begin(), command.end());
  args.push_back("--");
  args.push_back(rel);
  return args;
}

// One file's change: the repository opened, the file's path checked against its root, the git
// run that args_for(root, rel) names judged by failed, the status cache dropped after it.
template <class ArgsFor>
GitFileOpResult change_file(internal::StatusCache& cache, const std::string& repo_path,
                            const std::string& file_path, ArgsFor args_for,
                            bool (*failed)(const GitRunOutput&), std::string_view done) {
  try {
    std::filesystem::path root = open_repository(repo_path);
    const std::string rel = suite::validate_path_in_repo(root, file_path);
    GitRunOutput out = suite::run_git_command(root, args_for(root, rel));
    if (failed(out)) return GitFileOpResult::fail(failure_text(out));
    cache.remove(repo_path);
    return {true, output_or(out, done), rel, std::nullopt};
  } catch (const util::Error& e) {
    return GitFileOpResult::fail(e.what());
  }
}

// The exit status alone decides: git warns on standard error (line endings, for example)
// while staging the file all the same.
bool exit_failed(const GitRunOutput& out) {
  return !out.success;
}

// Whether the index holds any entry (read up to its first).
bool tracks_a_file(const std::filesystem::path& root) {
  bool any = false;
  suite::run_git_lines(root, {"ls-files"}, [&](std::string_view) {
    any = true;
    return false;
  });
  return any;
}

}  // namespace

GitFileOpResult stage_file(internal::StatusCache& cache, const std::string& repo_path,
                           const std::string& file_path) {
  cache.remove(repo_path);
  return change_file(
      cache, repo_path, file_path,
      [](const std::filesystem::path&, const std::string& rel) { return file_args({"add"}, rel); },
      exit_failed, "文件已暂存");
}

GitFileOpResult unstage_file(internal::StatusCache& cache, const std::string& repo_path,
                             const std::string& file_path) {
  // Without any commit there is nothing to restore from: take the file out of the index.
  auto args_for = [](const std::filesystem::path& root, const std::string& rel) {
    return suite::verify_head_exists(root) ? file_args({"restore", "--staged"}, rel)
                                           : file_args({"rm", "--cached", "-f"}, rel);
  };
  return change_file(cache, repo_path, file_path, args_for, failed_with_marker, "文件已撤销暂存");
}

GitOperationResult unstage_all(internal::StatusCache& cache, const std::string& repo_path) {
  cache.remove(repo_path);
  try {
    std::filesystem::path root = open_repository(repo_path);
    GitArgs args = suite::verify_head_exists(root) ? GitArgs{"restore", "--staged", "."}
                                                   : GitArgs{"rm", "--cached", "-r", "-f", "."};
    GitRunOutput out = suite::run_git_command(root, args);
    if (failed_with_marker(out)) return GitOperationResult::fail(failure_text(out));
    cache.remove(repo_path);
    return GitOperationResult::ok(output_or(out, "所有暂存文件已撤销"));
  } catch (const util::Error& e) {
    return GitOperationResult::fail(e.what());
  }
}

GitFileOpResult discard_file(internal::StatusCache& cache, const std::string& repo_path,
                             const std::string& file_path) {
  cache.remove(repo_path);
  // An untracked file is deleted; a tracked one gets its last staged content back. The
  // probe's own outcome is not judged: anything but "??" means tracked.
  auto args_for = [](const std::filesystem::path& root, const std::string& rel) {
    bool untracked = false;
    try {
      GitRunOutput probe = suite::run_git_command(root, file_args({"status", "--porcelain"}, rel));
      untracked = probe.stdout_text.size() >= 2 && probe.stdout_text.compare(0, 2, "??") == 0;
    } catch (const util::Error&) {
    }
    return untracked ? file_args({"clean", "-f"}, rel) : file_args({"restore"}, rel);
  };
  return change_file(cache, repo_path, file_path, args_for, failed_with_marker, "文件更改已撤销");
}

GitOperationResult discard_all(internal::StatusCache& cache, const std::string& repo_path) {
  cache.remove(repo_path);
  try {
    std::filesystem::path root = open_repository(repo_path);
    GitRunOutput restore = suite::run_git_command(root, {"restore", "."});
    // With no tracked file yet git refuses the "." it cannot match; the untracked files are
    // removed all the same.
    if (failed_with_marker(restore) && tracks_a_file(root))
      return GitOperationResult::fail(failure_text(restore));
    GitRunOutput clean = suite::run_git_command(root, {"clean", "-fd"});
    if (failed_with_marker(clean)) return GitOperationResult::fail(failure_text(clean));
    cache.remove(repo_path);
    return GitOperationResult::ok("所有未暂存的更改已撤销，未跟踪的文件已删除");
  } catch (const util::Error& e) {
    return GitOperationResult::fail(e.what());
  }
}

}  // namespace halcyra::zulk_git::ops
