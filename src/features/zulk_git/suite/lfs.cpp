#include "features/zulk_git/suite/lfs.hpp"

#include <sys/stat.h>

#include "util/error.hpp"
#include "util/files_open.hpp"
#include "util/text.hpp"
#include "features/zulk_git/suite/frame.hpp"
#include "features/zulk_git/suite/repo.hpp"
#include "features/zulk_git/suite/runner.hpp"

namespace halcyra::zulk_git::suite {

namespace {

// Whether the entry itself (a link not followed, as git opens none there) is a named pipe, a
// socket or a device: git and git-lfs read the work tree's .gitattributes themselves, and would
// wait on a pipe there until someone writes to it.
bool special_entry(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && util::is_special_file(info.st_mode);
}

void ensure_lfs_available(const std::filesystem::path& root) {
  if (!run_git_raw(root, {"lfs", "version"}).success)
    throw util::Error("当前系统未安装 Git LFS（git lfs）");
}

// The pattern as given, never trimmed (git-lfs writes a blank in a rule as "[[:space:]]", so
// " lead.bin" is its own rule); "LFS 匹配规则无效: <pattern>" for a leading "-" or a control
// character.
std::string validate_lfs_pattern(std::string_view pattern) {
  bool ok = pattern.empty() || pattern[0] != '-';
  for (std::size_t pos = 0; ok && pos < pattern.size();)
    ok = !is_control_character(util::decode_utf8(pattern, pos));
  if (!ok) throw util::Error("LFS 匹配规则无效: " + std::string(pattern));
  return std::string(pattern);
}

}  // namespace

LfsState lfs_state(std::string_view repo_path) {
  SuiteRepo repo = open_suite_repo(repo_path);
  LfsState state;
  GitRunOutput version = run_git_raw(repo.root, {"lfs", "version"});
  if (!version.success) return state;
  state.available = true;
  state.version = std::string(util::trim_unicode(version.stdout_text));
  try {
    GitRunOutput filter = run_git_raw(repo.root, {"config", "--get", "filter.lfs.process"});
    state.installed = filter.success && !util::trim_unicode(filter.stdout_text).empty();
  } catch (const util::Error&) {
  }
  // Read within the bound: a link to a device, a pipe or a huge file reads as none.
  state.patterns = lfs_patterns(
      util::to_valid_utf8(read_repository_file(repo.root, ".gitattributes").value_or("")));
  if (read_head_hash(repo.root) && !special_entry(repo.root / ".gitattributes"))
    state.files = parse_lfs_files(
        run_git_raw(repo.root, {"lfs", "ls-files", "--long", "--size"}).stdout_text);
  return state;
}

std::string lfs_action(internal::StatusCache& cache, std::string_view repo_path,
                       std::string_view action, const std::optional<std::string>& pattern_arg) {
  SuiteRepo repo = open_suite_repo(repo_path);
  ensure_lfs_available(repo.root);
  std::optional<std::string> pattern;
  if (auto given = name_or_none(pattern_arg)) pattern = validate_lfs_pattern(*given);
  auto required = [&]() -> const std::string& {
    if (!pattern) throw util::Error("缺少匹配规则");
    return *pattern;
  };
  GitArgs args;
  if (action == "install")
    args = {"lfs", "install", "--local"};
  else if (action == "track" || action == "untrack")
    args = {"lfs", std::string(action), "--", required()};
  else if (action == "fetch")
    args = {"lfs", "fetch"};
  else if (action == "pull" && pattern)
    args = {"lfs", "pull", "--include=" + *pattern};
  else if (action == "pull")
    args = {"lfs", "pull"};
  else if (action == "prune")
    args = {"lfs", "prune"};
  else if (action == "migrate")
    args = {"lfs", "migrate", "import", "--include=" + required()};
  else
    throw util::Error("未知操作: " + std::string(action));
  // An LFS rule is a pattern by design: git-lfs hands it on to git as a pathspec (track and
  // untrack find the files it matches with "git ls-files -- <pattern>").
  std::string output = run_git_text(repo.root, args, pathspec_patterns_env());
  drop_quick_status(cache, repo);
  return output;
}

}  // namespace halcyra::zulk_git::suite
