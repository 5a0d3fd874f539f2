#include "features/zulk_git/ops/inspect.hpp"

#include "features/zulk_git/internal/fields.hpp"
#include "features/zulk_git/internal/parse.hpp"
#include "features/zulk_git/suite/repo.hpp"
#include "util/text.hpp"

namespace halcyra::zulk_git::ops {

std::vector<GitCommitFile> parse_commit_name_status_z(std::string_view output) {
  std::vector<GitCommitFile> files;
  internal::NulRecords records(output);
  std::string_view code;
  while (records.next(code)) {
    code = util::trim_unicode(code);  // the list may open with a line feed
    if (code.empty()) continue;
    GitCommitFile file;
    file.status = internal::quick_change_word(code.front());
    std::string_view first;
    if (!records.next(first)) first = {};
    if (code.front() == 'R' || code.front() == 'C') {
      std::string_view second;
      if (!records.next(second)) second = {};
      if (code.front() == 'R') {
        file.original_path = std::string(first);
        file.path = std::string(second);
      } else {
        file.path = std::string(first);  // a copy is listed under its source
      }
    } else {
      file.path = std::string(first);
    }
    if (!is_blank(file.path)) files.push_back(std::move(file));
  }
  return files;
}

GitCommitDetailsResult collect_commit_details(const std::string& repo_path,
                                              const std::string& commit_hash) {
  try {
    refuse_option_like("提交", commit_hash);
    std::filesystem::path root = open_repository(repo_path);
    GitRunOutput out =
        suite::run_git_command(root, {"show", "--name-status", "--format=", "-z", commit_hash});
    if (!out.success) return {false, {}, failure_text(out)};
    return {true, parse_commit_name_status_z(out.stdout_text), std::nullopt};
  } catch (const util::Error& e) {
    return {false, {}, e.what()};
  }
}

GitFileDiffResult collect_file_diff(const std::string& repo_path, const std::string& commit_hash,
                                    const std::string& file_path) {
  try {
    refuse_option_like("提交", commit_hash);
    std::filesystem::path root = open_repository(repo_path);
    const std::string rel = suite::validate_path_in_repo(root, file_path);
    bool has_parent = false;
    try {
      has_parent = suite::run_git_command(root, {"rev-parse", commit_hash + "^"}).success;
    } catch (const util::Error&) {
    }
    GitRunOutput out = has_parent ? suite::run_git_command(
                                        root, {"diff", commit_hash + "^", commit_hash, "--", rel})
                                  : suite::run_git_command(root, {"show", commit_hash + ":" + rel});
    if (!out.success) return {false, std::nullopt, failure_text(out)};
    return {true, out.stdout_text, std::nullopt};
  } catch (const util::Error& e) {
    return {false, std::nullopt, e.what()};
  }
}

}  // namespace halcyra::zulk_git::ops
