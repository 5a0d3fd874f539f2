#include "zulk_git/ops/inspect.hpp"

#include "util/text.hpp"

namespace halcyra::zulk_git::quick {

namespace {

const char* commit_status_word(char letter) {
  switch (letter) {
    case 'A': return "added";
    case 'C': return "copied";
    case 'D': return "deleted";
    case 'R': return "renamed";
    default: return "modified";
  }
}

}  // namespace

std::vector<GitCommitFile> parse_commit_name_status_z(std::string_view output) {
  std::vector<GitCommitFile> files;
  std::size_t pos = 0;
  auto next = [&](std::string_view& token) {
    if (pos >= output.size()) return false;
    std::size_t end = output.find('\0', pos);
    if (end == std::string_view::npos) end = output.size();
    token = output.substr(pos, end - pos);
    pos = end + 1;
    return true;
  };
  std::string_view code;
  while (next(code)) {
    code = util::trim_unicode(code);  // the list may open with a line feed
    if (code.empty()) continue;
    GitCommitFile file;
    file.status = commit_status_word(code.front());
    std::string_view first;
    if (!next(first)) first = {};
    if (code.front() == 'R' || code.front() == 'C') {
      std::string_view second;
      if (!next(second)) second = {};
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
        run_git_command(root, {"show", "--name-status", "--format=", "-z", commit_hash});
    if (!out.success) return {false, {}, failure_text(out)};
    return {true, parse_commit_name_status_z(out.stdout_text), std::nullopt};
  } catch (const GitError& e) {
    return {false, {}, e.what()};
  }
}

GitFileDiffResult collect_file_diff(const std::string& repo_path, const std::string& commit_hash,
                                    const std::string& file_path) {
  try {
    refuse_option_like("提交", commit_hash);
    std::filesystem::path root = open_repository(repo_path);
    bool has_parent = false;
    try {
      has_parent = run_git_command(root, {"rev-parse", commit_hash + "^"}).success;
    } catch (const GitError&) {
    }
    GitRunOutput out =
        has_parent
            ? run_git_command(root, {"diff", commit_hash + "^", commit_hash, "--", file_path})
            : run_git_command(root, {"show", commit_hash + ":" + file_path});
    if (!out.success) return {false, std::nullopt, failure_text(out)};
    return {true, out.stdout_text, std::nullopt};
  } catch (const GitError& e) {
    return {false, std::nullopt, e.what()};
  }
}

}  // namespace halcyra::zulk_git::quick
