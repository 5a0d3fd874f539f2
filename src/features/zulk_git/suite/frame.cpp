#include "features/zulk_git/suite/frame.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "features/zulk_git/suite/repo.hpp"
#include "features/zulk_git/suite/runner.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::zulk_git::suite {

SuiteRepo open_suite_repo(std::string_view repo_path) {
  const std::filesystem::path dir = resolve_existing_dir(repo_path);
  std::filesystem::path root =
      root_from_probe(run_git_command(dir, repo_probe_args()), dir, repo_path);
  return {std::move(root), std::string(repo_path)};
}

std::vector<std::string> validate_paths_in_repo(const std::filesystem::path& root,
                                                const std::vector<std::string>& paths) {
  std::vector<std::string> relative;
  relative.reserve(paths.size());
  for (const std::string& path : paths) relative.push_back(validate_path_in_repo(root, path));
  return relative;
}

void check_head_unchanged(const std::filesystem::path& root,
                          const std::optional<std::string>& expected) {
  if (!expected || expected->empty()) return;
  if (read_head_hash(root).value_or("") != *expected)
    throw util::Error("仓库 HEAD 已变化，为避免覆盖他人或其它操作的结果，已中止");
}

void drop_quick_status(internal::StatusCache& cache, const SuiteRepo& repo) {
  invalidate_git_status_cache_pair(cache, repo.repo_path, repo.root);
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view trimmed = util::trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> name_or_none(const std::optional<std::string>& value) {
  if (!value || util::trim_unicode(*value).empty()) return std::nullopt;
  return *value;
}

std::string trim_end(std::string_view text) {
  std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.empty()) return {};
  return std::string(
      text.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - text.data())));
}

std::string read_work_tree_entry(const std::filesystem::path& root, const std::string& relative) {
  const std::filesystem::path entry = root / relative;
  struct stat info {};
  if (::lstat(entry.c_str(), &info) != 0) throw util::FileError(errno);
  if (!S_ISLNK(info.st_mode)) return util::read_file(entry);
  std::error_code ec;
  std::filesystem::path target = std::filesystem::read_symlink(entry, ec);
  if (ec) throw util::FileError(ec.value());
  return target.string();
}

std::optional<std::string> read_repository_file(const std::filesystem::path& root,
                                                std::string_view name) {
  try {
    return util::read_file(root / std::string(name), kRepositoryFileLimit);
  } catch (const util::Error&) {
    return std::nullopt;
  }
}

void append_paths(std::vector<std::string>& args, const std::vector<std::string>& paths) {
  args.push_back("--");
  args.insert(args.end(), paths.begin(), paths.end());
}

}  // namespace halcyra::zulk_git::suite
