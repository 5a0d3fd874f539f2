// What the working-tree, history, stash and worktree commands share: opening the repository
// a command names, turning path lists into repository-relative paths, the HEAD guard of the
// commands that move a branch, and dropping the quick status after a change. All block and
// throw util::Error with the text the front end gets.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::zulk_git::internal {
class StatusCache;
}

namespace halcyra::zulk_git::suite {

// The repository a command acts on: its root, and repoPath as the front end sent it (the
// key of one quick-status cache entry).
struct SuiteRepo {
  std::filesystem::path root;
  std::string repo_path;
};

// resolve_repo_root, then ensure_repo_path_exists, from one probe run (repo_probe_args).
SuiteRepo open_suite_repo(std::string_view repo_path);

// Each entry through validate_path_in_repo, in order, duplicates kept; the first bad entry
// ends the check with its text.
std::vector<std::string> validate_paths_in_repo(const std::filesystem::path& root,
                                                const std::vector<std::string>& paths);

// An entry of the work tree as git holds it: a link's own target text (never what it points
// to, which may lie outside the repository), a file's bytes. Throws util::FileError.
std::string read_work_tree_entry(const std::filesystem::path& root, const std::string& relative);

// The most the back end reads of a repository's own small file (.gitattributes, .gitignore,
// .gitmodules): far beyond what such a file holds, and a bound on what a cloned repository's
// file can make the back end hold.
inline constexpr std::size_t kRepositoryFileLimit = std::size_t{16} << 20;

// A repository's own small file, by its name in the root, through the bounded regular-file
// reader (util::read_file with kRepositoryFileLimit): none when it is missing or unreadable,
// when it is no regular file (a named pipe, a device, a link to one: refused at once, never
// waited on) or when it holds more than the limit (never more is held).
std::optional<std::string> read_repository_file(const std::filesystem::path& root,
                                                std::string_view name);

// Refuses with "仓库 HEAD 已变化，为避免覆盖他人或其它操作的结果，已中止" when expected is
// given, not empty and differs from HEAD's full hash. Absent or empty: no check.
void check_head_unchanged(const std::filesystem::path& root,
                          const std::optional<std::string>& expected);

// Drops the quick status of the repository after a change succeeded.
void drop_quick_status(internal::StatusCache& cache, const SuiteRepo& repo);

// The value trimmed of Unicode white space; none when absent or blank.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& value);
// An optional name as given, never trimmed: none when absent, empty or white space alone.
std::optional<std::string> name_or_none(const std::optional<std::string>& value);
// Text with white space removed at its end only.
std::string trim_end(std::string_view text);

// An argument list: "--" and the paths appended.
void append_paths(std::vector<std::string>& args, const std::vector<std::string>& paths);

}  // namespace halcyra::zulk_git::suite
