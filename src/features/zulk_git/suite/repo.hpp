// Repository probes and argument validators: the prologue every git command runs before it
// touches a repository, and the checks that keep front-end text from being read by git as
// an option, a transport or a path outside the repository. All block (they run git) and
// throw util::Error with the text the front end gets.
//
// The prologue:  root = resolve_repo_root(repo_path); ensure_repo_path_exists(root, repo_path)
// (what open_suite_repo answers from the one probe run below), then the command's validators,
// then its git runs with root as working directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halcyra::zulk_git::internal {
class StatusCache;
}

namespace halcyra::zulk_git::suite {

struct GitRunOutput;

// ---- paths --------------------------------------------------------------------------
// The folder text as given, never trimmed ("p " is another folder than "p"), less a leading
// "\\?\" or "//?/", or else "/?/" (the extended-length prefix of Windows paths); empty when
// the text is white space alone.
std::string without_extended_path_prefix(std::string_view text);
// The canonical path of an existing path. "目录路径不能为空" (empty or white space alone),
// "目录不存在: <text>", "路径解析失败: <cause>".
std::filesystem::path resolve_existing_dir(std::string_view text);
// A path git printed on a line of its own (rev-parse --absolute-git-dir): the
// line without its line feed, every other byte kept, so a folder ending in a blank stays itself.
std::string_view git_path_line(std::string_view line);
// The object that names the entry's version in the index (stage 0): ":0:<relative>". A bare
// ":<relative>" would be read as a stage when the name itself begins with "0:" to "3:".
std::string index_object(std::string_view relative, char stage = '0');
// The entry's "/" text relative to base: the folders leading to it resolved (links, ".", ".."),
// its last component kept as given, so a link is named itself, wherever it points. None when
// those folders lead outside base, through a link that cannot be followed, or through a ".."
// past a folder that is not there. The text keeps the file system's bytes.
std::optional<std::string> entry_in_dir(const std::filesystem::path& base, std::string_view text);
// A path's text for the front end: undecodable parts replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// ---- probes ---------------------------------------------------------------------------
// The top level of the work tree holding the path, canonical; the folder itself when it is
// in no work tree. "获取Git仓库根目录失败: <git's message>".
std::filesystem::path resolve_repo_root(std::string_view repo_path);
// "目录不存在: <text>"; "\"<text>\" 不是一个有效的Git仓库，请先初始化Git仓库或检查路径".
void ensure_repo_path_exists(const std::filesystem::path& root, std::string_view repo_path);
// git rev-parse --is-inside-work-tree; "检查Git仓库失败: <git's message>".
bool check_inside_work_tree(const std::filesystem::path& dir);
// The prologue in one git run: `rev-parse --is-inside-work-tree --show-cdup` and then
// `more`, whose lines follow those two, run in dir, the canonical folder of repoPath
// (resolve_existing_dir). A caller may run it beside other runs in dir that do not depend on
// the root, and then judge it with root_from_probe.
std::vector<std::string> repo_probe_args(const std::vector<std::string>& more = {});
// The root a probe run in dir names (dir and git's way up from it: no name is read back from
// git's output), with the refusals and texts of resolve_repo_root followed by
// ensure_repo_path_exists.
std::filesystem::path root_from_probe(const GitRunOutput& probe, const std::filesystem::path& dir,
                                      std::string_view repo_path);
bool verify_head_exists(const std::filesystem::path& dir);
// HEAD's full hash, none when HEAD does not resolve or git cannot run.
std::optional<std::string> read_head_hash(const std::filesystem::path& dir);
std::filesystem::path git_absolute_git_dir(const std::filesystem::path& dir);
bool is_merge_commit(const std::filesystem::path& dir, std::string_view revision);
// The full object name of a commit (the revision trimmed reaches git); "无法解析提交: <revision>".
std::string resolve_commit(const std::filesystem::path& dir, std::string_view revision);
bool looks_like_git_error(std::string_view text);
// The empty tree's object name in the repository's own object format (sha1 or sha256), as
// `git hash-object -t tree /dev/null` names it there: the base of a diff from nothing.
std::string empty_tree(const std::filesystem::path& dir);

// ---- validators (texts quote the argument untrimmed) -----------------------------------
// "引用不能为空", "非法引用: <text>".
void validate_ref_name(std::string_view text);
// "非法分支名: <name>" (asks git check-ref-format --branch).
void validate_branch_name(const std::filesystem::path& dir, std::string_view name);
// "非法标签名: <name>" (asks git check-ref-format refs/tags/<name>).
void validate_tag_name(const std::filesystem::path& dir, std::string_view name);
// "非法远程名: <name>": ASCII letters, digits, ".", "_", "/", "-", no leading "-".
void validate_remote_name(std::string_view name);
// "非法仓库地址: <url>": empty, leading "-", the ext:: transport, control characters.
void validate_remote_url(std::string_view url);
// "非法 stash 引用: <text>" unless the text is stash@{digits}.
void stash_ref_check(std::string_view text);
// The repository-relative entry (entry_in_dir) every git command that takes a path gives git,
// of the text exactly as given (never trimmed); "文件路径不能为空" (empty or white space alone),
// "文件不在仓库内: <text>" (outside, or the root itself).
std::string validate_path_in_repo(const std::filesystem::path& root, std::string_view text);

// Drops the quick-status cache entries of the path text as sent and of the root's text.
void invalidate_git_status_cache_pair(internal::StatusCache& cache, std::string_view repo_path,
                                      const std::filesystem::path& root);

// U+0000..U+001F and U+007F..U+009F.
bool is_control_character(char32_t c);

}  // namespace halcyra::zulk_git::suite
