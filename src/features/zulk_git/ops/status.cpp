#include "features/zulk_git/ops/status.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "util/text.hpp"
#include "features/zulk_git/internal/fields.hpp"
#include "features/zulk_git/internal/status_cache.hpp"
#include "features/zulk_git/suite/repo.hpp"

namespace halcyra::zulk_git::ops {

using internal::NulRecords;
using internal::QuickStatusFile;

namespace {

QuickStatusFile make_file(std::string id, std::string_view path, std::string_view root,
                          const char* status, bool staged) {
  QuickStatusFile file;
  file.id = std::move(id);
  file.path = std::string(path);
  file.full_path = suite::path_text(std::filesystem::path(std::string(root)) / file.path);
  file.name = internal::status_file_name(path);
  file.status = status;
  file.staged = staged;
  return file;
}

bool is_rename_or_copy(char c) {
  return c == 'R' || c == 'C';
}

GitStatusResult status_failure(std::string text) {
  return {false, {}, std::move(text)};
}

// The status the answer is read from: every change, untracked files one by one.
const GitArgs kWholeStatus = {"status", "--porcelain", "-z", "--untracked-files=all"};

// A whole status walks the work tree for untracked files only after it has compared every
// tracked file, and on a large tree the walk is the longer part. In a repository's root the
// same records come from two runs at once: the status without untracked files (a submodule
// with untracked content still counted as changed, as the whole status counts it, which
// --ignore-submodules=none keeps) and `ls-files --others`, whose untracked files come sorted as
// git sorts its own list and follow the changes as they do in the whole status. These are the
// halves, with the probe and the settings under which they could differ from the whole.
const GitArgs kTrackedHalf = {"status", "--porcelain", "-z", "--untracked-files=no",
                              "--ignore-submodules=none"};
const GitArgs kUntrackedHalf = {"ls-files", "--others", "--exclude-standard", "-z"};
// Submodule ignore rules (--ignore-submodules=none would override them), sparse checkouts, and
// the caches that let a whole status skip most of its walk (the halves would then be slower).
// core.fsmonitor is not among them: the runner turns it off in every run.
const GitArgs kHalvesSettings = {
    "config", "-z", "--get-regexp",
    "^(diff\\.ignoresubmodules|submodule\\..*\\.ignore|core\\.sparsecheckout|index\\.sparse|"
    "core\\.untrackedcache|feature\\.manyfiles)$"};

// Whether the folder may be the root of a large repository without submodules.
bool halves_may_apply(const std::filesystem::path& dir) {
  std::error_code ec;
  const std::uintmax_t index_bytes = std::filesystem::file_size(dir / ".git" / "index", ec);
  if (ec || index_bytes < kStatusHalvesIndexBytes) return false;
  return std::filesystem::symlink_status(dir / ".gitmodules", ec).type() ==
         std::filesystem::file_type::not_found;
}

// The whole status's output joined from the halves (tracked, untracked, settings); none when a
// half failed, a setting is present or .gitmodules is among the changes (the whole status reads
// it from the index or HEAD then), so that the whole status is run instead.
std::optional<std::string> join_halves(const GitRunOutput& tracked, const GitRunOutput& untracked,
                                       const GitRunOutput& settings) {
  // git config exits 1 without a word when nothing matches.
  if (!tracked.success || !untracked.success || settings.success ||
      !settings.stdout_text.empty() || !settings.stderr_text.empty())
    return std::nullopt;
  NulRecords records(tracked.stdout_text);
  for (std::string_view record; records.next(record);) {
    std::string_view path = record.size() > 3 && record[2] == ' ' ? record.substr(3) : record;
    if (path == ".gitmodules") return std::nullopt;
  }
  std::string joined = tracked.stdout_text;
  NulRecords files(untracked.stdout_text);
  for (std::string_view file; files.next(file);) {
    if (file.empty()) continue;
    joined.append("?? ").append(file).push_back('\0');
  }
  return joined;
}

}  // namespace

std::vector<QuickStatusFile> parse_porcelain_z(std::string_view output, std::string_view root) {
  std::vector<QuickStatusFile> files;
  NulRecords records(output);
  std::string_view record;
  while (files.size() < internal::kQuickStatusLimit && records.next(record)) {
    if (record.size() < 3) continue;
    std::string_view code = record.substr(0, 2);
    std::string_view path = record.substr(3);
    if (is_rename_or_copy(code[0]) || is_rename_or_copy(code[1])) {
      std::string_view old_path;
      records.next(old_path);
    }
    if (is_blank(path) || internal::git_ops_skip_list(path)) continue;
    internal::StatusCodeMeaning meaning = internal::status_code_meaning(code);
    files.push_back(
        make_file(std::to_string(files.size()), path, root, meaning.status, meaning.staged));
  }
  return files;
}

std::vector<QuickStatusFile> parse_staged_name_status_z(std::string_view output,
                                                        std::string_view root) {
  std::vector<QuickStatusFile> files;
  NulRecords records(output);
  std::string_view code;
  while (files.size() < internal::kQuickStatusLimit && records.next(code)) {
    code = util::trim_unicode(code);  // git may end the list with a line feed
    if (code.empty()) continue;
    std::string_view path;
    if (!records.next(path)) break;
    if (is_rename_or_copy(code[0])) {
      if (!records.next(path)) break;  // the old path came first; the new one is listed
    }
    if (is_blank(path) || internal::git_ops_skip_list(path)) continue;
    files.push_back(make_file("staged-" + std::to_string(files.size()), path, root,
                              internal::quick_change_word(code[0]), true));
  }
  return files;
}

GitStatusResult collect_status(internal::StatusCache& cache, const std::string& repo_path,
                               std::int64_t now_ms) {
  GitStatusResult result;
  try {
    // The opening probe runs beside the status: git reads the whole work tree and names paths
    // from its root whichever of its folders it starts in, and the status is dropped when the
    // probe refuses the folder.
    const std::filesystem::path dir = suite::resolve_existing_dir(repo_path);
    std::filesystem::path root;
    GitRunOutput out;
    if (halves_may_apply(dir)) {
      std::vector<GitRunOutput> runs = suite::run_git_together(
          dir, {kTrackedHalf, kUntrackedHalf, suite::repo_probe_args(), kHalvesSettings});
      root = suite::root_from_probe(runs[2], dir, repo_path);
      std::optional<std::string> joined =
          root == dir ? join_halves(runs[0], runs[1], runs[3]) : std::nullopt;
      if (joined)
        out = {std::move(*joined), "", true};
      else
        out = suite::run_git_command(root, kWholeStatus);
    } else {
      std::vector<GitRunOutput> runs =
          suite::run_git_together(dir, {kWholeStatus, suite::repo_probe_args()});
      root = suite::root_from_probe(runs[1], dir, repo_path);
      out = std::move(runs[0]);
    }
    if (out.success) {
      result = {true, parse_porcelain_z(out.stdout_text, suite::path_text(root)), std::nullopt};
    } else {
      result = status_failure("获取Git状态失败: " + failure_text(out));
    }
  } catch (const util::Error& e) {
    result = status_failure(e.what());
  }
  cache.put(repo_path, {result.changes, result.error, result.success, now_ms});
  return result;
}

std::optional<GitStatusResult> cached_status(internal::StatusCache& cache,
                                             std::string_view repo_path, std::int64_t now_ms) {
  std::optional<internal::CachedQuickStatus> hit = cache.get(repo_path, now_ms);
  if (!hit) return std::nullopt;
  return GitStatusResult{hit->flag, std::move(hit->files), std::move(hit->text)};
}

GitStatusResult collect_staged(const std::string& repo_path) {
  try {
    std::filesystem::path root = open_repository(repo_path);
    GitRunOutput out = suite::run_git_command(root, {"diff", "--cached", "--name-status", "-z"});
    if (!out.success) return status_failure(std::string(util::trim_unicode(out.stderr_text)));
    return {true, parse_staged_name_status_z(out.stdout_text, suite::path_text(root)),
            std::nullopt};
  } catch (const util::Error& e) {
    return status_failure(e.what());
  }
}

}  // namespace halcyra::zulk_git::ops
