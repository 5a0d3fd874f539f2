#include "features/cleanup/git_probe.hpp"

#include <sys/stat.h>

#include <cstdint>

#include "app/out_of_memory.hpp"
#include "features/cleanup/scan_tree.hpp"
#include "features/zulk_git/suite/runner.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::cleanup {

namespace {

std::optional<std::string> git_stdout(const std::string& folder,
                                      const std::vector<std::string>& args) {
  auto run = run_cleanup_git(folder, args);
  if (!run || run->exit_code != 0) return std::nullopt;
  return std::move(run->stdout_text);
}

std::optional<std::uint64_t> read_count(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return util::parse_decimal_uint64(util::trim_unicode(*text), UINT64_MAX);
}

// Whether the repository's own configuration (local or worktree scope) defines a filter;
// none when that cannot be told.
std::optional<bool> has_own_filter(const std::string& folder) {
  auto run = run_cleanup_git(folder, {"config", "--show-scope", "--includes", "--get-regexp",
                                      "^filter\\."});
  if (!run) return std::nullopt;
  if (run->exit_code == 1) return false;
  if (run->exit_code != 0) return std::nullopt;
  const std::string& text = run->stdout_text;
  for (auto line : util::split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view scope = line.substr(0, line.find('\t'));
    if (scope == "worktree" || scope == "local") return true;
  }
  return false;
}

}  // namespace

std::optional<CleanupGitRun> run_cleanup_git(const std::string& folder,
                                             const std::vector<std::string>& args) {
  // Through the one git runner (its program, environment and literal names), run in the
  // folder, with hooks, pager and signing switched off on top.
  std::vector<std::string> argv = {"-c", "core.hooksPath=/dev/null",
                                   "-c", "core.pager=cat",
                                   "-c", "gpg.program=false",
                                   "-c", "fetch.fsckObjects=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    zulk_git::suite::GitRunOutput run = zulk_git::suite::run_git_command(folder, argv);
    if (run.exit_code < 0) return std::nullopt;
    return CleanupGitRun{run.exit_code, std::move(run.stdout_text)};
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    return std::nullopt;
  }
}

std::optional<CleanupGitCheck> probe_git(const std::string& folder) {
  struct stat info {};
  if (::stat(join_path(folder, ".git").c_str(), &info) != 0) return std::nullopt;
  std::optional<std::uint64_t> changes;
  if (has_own_filter(folder) == false) {
    if (auto status = git_stdout(folder, {"status", "--porcelain=v1", "-z",
                                          "--ignore-submodules=all"})) {
      std::uint64_t count = 0;
      for (auto piece : util::split(*status, '\0'))
        if (!piece.empty()) ++count;
      changes = count;
    }
  }
  std::uint64_t stashes =
      read_count(git_stdout(folder, {"rev-list", "--walk-reflogs", "--count", "refs/stash"}))
          .value_or(0);
  std::optional<std::uint64_t> ahead =
      read_count(git_stdout(folder, {"rev-list", "--count", "@{upstream}..HEAD"}));
  std::string summary = !changes       ? "改动无法读取"
                        : *changes == 0 ? "工作区干净"
                                        : std::to_string(*changes) + " 处改动";
  summary += "，";
  summary += stashes > 0 ? std::to_string(stashes) + " 个 stash" : "没有 stash";
  if (!ahead)
    summary += "，没有上游";
  else if (*ahead > 0)
    summary += "，" + std::to_string(*ahead) + " 个未推送";
  bool clean = changes && *changes == 0 && stashes == 0 && ahead && *ahead == 0;
  return CleanupGitCheck{summary, clean};
}

}  // namespace halcyra::cleanup
