#include "features/zulk_git/suite/lfs.hpp"

#include <fstream>
#include <sstream>

#include "util/error.hpp"
#include "util/text.hpp"
#include "features/zulk_git/suite/frame.hpp"
#include "features/zulk_git/suite/repo.hpp"
#include "features/zulk_git/suite/runner.hpp"

namespace halcyra::zulk_git::suite {

namespace {

std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return util::to_valid_utf8(text.str());
}

void ensure_lfs_available(const std::filesystem::path& root) {
  if (!run_git_raw(root, {"lfs", "version"}).success)
    throw util::Error("当前系统未安装 Git LFS（git lfs）");
}

// The trimmed pattern; "LFS 匹配规则无效: <pattern>" for a leading "-" or a control character.
std::string validate_lfs_pattern(std::string_view pattern) {
  std::string_view p = util::trim_unicode(pattern);
  bool ok = p.empty() || p[0] != '-';
  for (std::size_t pos = 0; ok && pos < p.size();)
    ok = !is_control_character(util::decode_utf8(p, pos));
  if (!ok) throw util::Error("LFS 匹配规则无效: " + std::string(p));
  return std::string(p);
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
  state.patterns = lfs_patterns(read_text_file(repo.root / ".gitattributes"));
  if (read_head_hash(repo.root))
    state.files = parse_lfs_files(
        run_git_raw(repo.root, {"lfs", "ls-files", "--long", "--size"}).stdout_text);
  return state;
}

std::string lfs_action(internal::StatusCache& cache, std::string_view repo_path,
                       std::string_view action, const std::optional<std::string>& pattern_arg) {
  SuiteRepo repo = open_suite_repo(repo_path);
  ensure_lfs_available(repo.root);
  std::optional<std::string> pattern;
  if (auto trimmed = trimmed_or_none(pattern_arg)) pattern = validate_lfs_pattern(*trimmed);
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
