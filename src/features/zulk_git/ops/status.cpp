#include "features/zulk_git/ops/status.hpp"

#include <filesystem>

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
    // The opening probe and the status run at once: git reads the whole work tree and names
    // paths from its root whichever of its folders it starts in, and the status is discarded
    // when the probe refuses the folder.
    const std::filesystem::path dir = suite::resolve_existing_dir(repo_path);
    auto [out, probe] = suite::run_git_together(
        dir, {"status", "--porcelain", "-z", "--untracked-files=all"}, suite::repo_probe_args());
    const std::filesystem::path root = suite::root_from_probe(probe, repo_path);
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
