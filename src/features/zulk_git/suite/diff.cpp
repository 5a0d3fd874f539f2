#include "features/zulk_git/suite/diff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_beneath.hpp"
#include "util/files_open.hpp"
#include "util/text.hpp"
#include "features/zulk_git/suite/frame.hpp"
#include "features/zulk_git/suite/repo.hpp"
#include "features/zulk_git/suite/runner.hpp"

namespace halcyra::zulk_git::suite {

DiffText diff_text_for_request(const std::filesystem::path& root, const DiffRequest& request) {
  const std::string path = validate_path_in_repo(root, request.path);
  std::optional<std::string> orig_path;
  if (auto orig = name_or_none(request.orig_path))
    orig_path = validate_path_in_repo(root, *orig);

  GitArgs display = {"--no-color", "--no-ext-diff"};
  if (request.context)
    display.push_back("-U" + std::to_string(std::min<std::uint32_t>(*request.context, 100000)));
  if (request.binary.value_or(false)) display.push_back("--binary");

  GitArgs args = {"-c", "core.quotepath=false", "diff"};
  args.insert(args.end(), display.begin(), display.end());
  auto add_paths = [&] {
    args.push_back("--");
    if (orig_path) args.push_back(*orig_path);
    args.push_back(path);
  };

  std::string diff;
  if (request.mode == "staged" || request.mode == "unstaged") {
    if (request.mode == "staged") args.push_back("--cached");
    args.push_back("-M");
    add_paths();
    diff = run_git_checked_owned(root, std::move(args));
  } else if (request.mode == "range") {
    std::optional<std::string> given = trimmed_or_none(request.base);
    std::string base = given ? *given : empty_tree(root);
    std::optional<std::string> target = trimmed_or_none(request.target);
    if (!target) throw util::Error("缺少目标提交");
    // The trimmed values are checked and the same trimmed values reach git.
    validate_ref_name(base);
    validate_ref_name(*target);
    args.insert(args.end(), {"-M", base, *target});
    add_paths();
    diff = run_git_checked_owned(root, std::move(args));
  } else if (request.mode == "untracked") {
    args.insert(args.end(), {"--no-index", "--", "/dev/null", path});
    GitRunOutput output = run_git_command(root, args);
    // git answers a difference with exit code 1.
    if (!output.success && util::trim_unicode(output.stdout_text).empty())
      throw util::Error(git_failure_text(output));
    diff = std::move(output.stdout_text);
  } else {
    throw util::Error("未知的 diff 模式: " + request.mode);
  }
  bool binary = diff_is_binary(diff);
  return {std::move(diff), binary};
}

DiffText git_diff_text(std::string_view repo_path, const DiffRequest& request) {
  SuiteRepo repo = open_suite_repo(repo_path);
  return diff_text_for_request(repo.root, request);
}

void stage_paths(internal::StatusCache& cache, std::string_view repo_path,
                 const std::vector<std::string>& paths) {
  SuiteRepo repo = open_suite_repo(repo_path);
  std::vector<std::string> relative = validate_paths_in_repo(repo.root, paths);
  if (relative.empty()) return;
  GitArgs args = {"add", "-A"};
  append_paths(args, relative);
  run_git_checked_owned(repo.root, std::move(args));
  drop_quick_status(cache, repo);
}

void unstage_paths(internal::StatusCache& cache, std::string_view repo_path,
                   const std::vector<std::string>& paths) {
  SuiteRepo repo = open_suite_repo(repo_path);
  std::vector<std::string> relative = validate_paths_in_repo(repo.root, paths);
  if (relative.empty()) return;
  // Without a commit there is nothing to reset to: the paths leave the index instead.
  GitArgs args = read_head_hash(repo.root) ? GitArgs{"reset", "-q", "HEAD"}
                                           : GitArgs{"rm", "--cached", "-r", "-q"};
  append_paths(args, relative);
  run_git_checked_owned(repo.root, std::move(args));
  drop_quick_status(cache, repo);
}

DiscardResult discard_paths(internal::StatusCache& cache, std::string_view repo_path,
                            const std::vector<std::string>& paths,
                            const std::vector<std::string>& untracked) {
  SuiteRepo repo = open_suite_repo(repo_path);
  std::vector<std::string> tracked = validate_paths_in_repo(repo.root, paths);
  std::vector<std::string> removed = validate_paths_in_repo(repo.root, untracked);
  DiscardResult result;
  if (!tracked.empty()) {
    GitArgs diff = {"diff", "--binary", "--no-color", "--no-ext-diff"};
    append_paths(diff, tracked);
    result.patch = run_git_checked_owned(repo.root, std::move(diff));
    GitArgs checkout = {"checkout"};
    append_paths(checkout, tracked);
    run_git_checked_owned(repo.root, std::move(checkout));
  }
  if (!removed.empty()) {
    // Listed are the paths the clean took away: there before, gone after (a tracked file
    // named among them is left by git, and not listed).
    auto present = [&](const std::string& rel) {
      struct stat st {};
      return ::fstatat(AT_FDCWD, (repo.root / rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    };
    std::vector<bool> before;
    for (const std::string& rel : removed) before.push_back(present(rel));
    GitArgs clean = {"clean", "-f", "-q"};
    append_paths(clean, removed);
    run_git_checked_owned(repo.root, std::move(clean));
    for (std::size_t i = 0; i < removed.size(); ++i)
      if (before[i] && !present(removed[i])) result.removed_untracked.push_back(removed[i]);
  }
  drop_quick_status(cache, repo);
  return result;
}

BlobContent read_blob(std::string_view repo_path, std::string_view rev, std::string_view path) {
  SuiteRepo repo = open_suite_repo(repo_path);
  const std::string rel = validate_path_in_repo(repo.root, path);
  const std::string r(util::trim_unicode(rev));
  std::string content;
  if (r == ":w") {
    try {
      content = util::to_valid_utf8(read_work_tree_entry(repo.root, rel));
    } catch (const util::Error&) {
      return {};
    }
  } else {
    std::string object;
    if (r.empty()) {
      object = index_object(rel);
    } else if (r.size() == 2 && r[0] == ':') {
      // ":0" to ":3" name a stage of the index.
      object = index_object(rel, r[1]);
    } else {
      validate_ref_name(r);
      object = r + ":" + rel;
    }
    GitRunOutput output = run_git_raw(repo.root, {"cat-file", "-p", object});
    if (!output.success) {
      // A name that resolves to an object git cannot read is a damaged store, told with git's
      // words; only a path the revision (or the index) does not hold is "no such file".
      if (run_git_raw(repo.root, {"rev-parse", "-q", "--verify", object}).success)
        throw util::Error(git_failure_text(output));
      return {};
    }
    content = std::move(output.stdout_text);
  }
  BlobContent blob;
  blob.exists = true;
  blob.is_binary = fails_text_test(content);
  if (!blob.is_binary) blob.content = std::move(content);
  return blob;
}

std::vector<TreeEntry> list_tree(std::string_view repo_path, std::string_view rev,
                                 const std::optional<std::string>& dir) {
  SuiteRepo repo = open_suite_repo(repo_path);
  validate_ref_name(rev);
  const std::string r(util::trim_unicode(rev));
  GitArgs args = {"ls-tree", "-z", "--long", r};
  // The folder as named: "lib " is another folder than "lib".
  if (auto folder = name_or_none(dir)) {
    std::string_view stripped = *folder;
    while (!stripped.empty() && stripped.front() == '/') stripped.remove_prefix(1);
    while (!stripped.empty() && stripped.back() == '/') stripped.remove_suffix(1);
    for (std::string_view piece : util::split(stripped, '/'))
      if (piece.empty() || piece == "..") throw util::Error("目录无效");
    args.push_back("--");
    args.push_back(std::string(stripped) + "/");
  }
  return parse_tree_entries(run_git_checked_owned(repo.root, std::move(args)));
}

void apply_patch(internal::StatusCache& cache, std::string_view repo_path, std::string_view patch,
                 bool cached, bool reverse) {
  SuiteRepo repo = open_suite_repo(repo_path);
  if (util::trim_unicode(patch).empty()) throw util::Error("补丁内容为空");
  GitArgs args = {"apply", "--whitespace=nowarn", "--recount"};
  if (cached) args.push_back("--cached");
  if (reverse) args.push_back("--reverse");
  args.push_back("-");
  std::string input(patch);
  if (input.back() != '\n') input += '\n';
  run_git_noninteractive_with_input(repo.root, args, std::move(input));
  drop_quick_status(cache, repo);
}

void stop_tracking(internal::StatusCache& cache, std::string_view repo_path,
                   const std::vector<std::string>& paths) {
  SuiteRepo repo = open_suite_repo(repo_path);
  std::vector<std::string> relative = validate_paths_in_repo(repo.root, paths);
  GitArgs args = {"rm", "--cached", "-r", "-q"};
  append_paths(args, relative);
  run_git_checked_owned(repo.root, std::move(args));
  drop_quick_status(cache, repo);
}

void add_to_gitignore(internal::StatusCache& cache, std::string_view repo_path,
                      std::string_view pattern) {
  SuiteRepo repo = open_suite_repo(repo_path);
  const std::string p(util::trim_unicode(pattern));
  if (p.empty() || p.find_first_of("\r\n") != std::string::npos)
    throw util::Error("忽略规则无效");
  // Read and appended in the repository opened once, the name itself: a .gitignore that is a
  // link (to a file outside) is refused, never written through; what is no regular file there
  // (a named pipe, a device) is refused with the file layer's text, never waited on; the file
  // is read within the bound of a repository's own file.
  util::UniqueFd root = util::open_folder(repo.root);
  std::string content;
  try {
    content = util::read_all(util::open_file_beneath(root.get(), ".gitignore", O_RDONLY).get(),
                             kRepositoryFileLimit);
  } catch (const util::LeftFolderError&) {
    throw util::Error("写入 .gitignore 失败: .gitignore 是符号链接");
  } catch (const util::NotRegularFileError& e) {
    throw util::Error(std::string("写入 .gitignore 失败: ") + e.what());
  } catch (const util::FileError& e) {
    if (e.error_number() == EFBIG)
      throw util::Error("写入 .gitignore 失败: " + std::string(std::strerror(EFBIG)));
    // missing or unreadable: taken as empty
  } catch (const util::Error&) {
    // missing or unreadable: taken as empty
  }
  for (std::string_view line : util::split(content, '\n'))
    if (util::trim_unicode(line) == p) return;

  std::string addition;
  if (!content.empty() && content.back() != '\n') addition += '\n';
  addition += p + "\n";
  // A failed append is cut back to where the file ended, so no partial line stays.
  try {
    util::append_beneath(root.get(), ".gitignore", addition, 0644);
  } catch (const util::LeftFolderError&) {
    throw util::Error("写入 .gitignore 失败: .gitignore 是符号链接");
  } catch (const util::NotRegularFileError& e) {
    throw util::Error(std::string("写入 .gitignore 失败: ") + e.what());
  } catch (const util::FileError& e) {
    throw util::Error("写入 .gitignore 失败: " + std::string(std::strerror(e.error_number())));
  }
  drop_quick_status(cache, repo);
}

void restore_file(internal::StatusCache& cache, std::string_view repo_path, std::string_view path,
                  std::string_view rev) {
  SuiteRepo repo = open_suite_repo(repo_path);
  const std::string rel = validate_path_in_repo(repo.root, path);
  validate_ref_name(rev);
  // The checked, trimmed revision is the one git gets.
  run_git_checked(repo.root, {"checkout", std::string(util::trim_unicode(rev)), "--", rel});
  drop_quick_status(cache, repo);
}

}  // namespace halcyra::zulk_git::suite
