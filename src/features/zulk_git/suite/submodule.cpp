#include "features/zulk_git/suite/submodule.hpp"

#include <sys/stat.h>

#include <system_error>

#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"
#include "features/zulk_git/suite/frame.hpp"
#include "features/zulk_git/suite/repo.hpp"
#include "features/zulk_git/suite/runner.hpp"

namespace halcyra::zulk_git::suite {

namespace {

bool entry_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// A module store name that stays inside the modules folder: not empty, relative, no ".."
// segment (split at "/" and at the backslash).
bool safe_module_name(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

// ---- submodules ----------------------------------------------------------------------------

SubmoduleSettings read_gitmodules_entries(const std::filesystem::path& root) {
  // Read within the bound and handed to git on its standard input: a .gitmodules that is a
  // pipe, a link to a device or a huge file is none, and git never opens it by name.
  std::optional<std::string> gitmodules = read_repository_file(root, ".gitmodules");
  if (!gitmodules) return {};
  try {
    GitRunOutput output = run_git_command(
        root, {"config", "-f", "-", "-z", "--get-regexp", "^submodule\\."}, std::move(*gitmodules));
    if (!output.success) return {};
    return parse_gitmodules_settings(output.stdout_text);
  } catch (const util::Error&) {
    return {};
  }
}

std::vector<SubmoduleEntry> submodule_list(std::string_view repo_path) {
  SuiteRepo repo = open_suite_repo(repo_path);
  SubmoduleSettings settings = read_gitmodules_entries(repo.root);
  if (settings.empty()) return {};
  return parse_submodule_status(
      run_git_checked(repo.root, {"submodule", "status", "--recursive"}), settings);
}

void submodule_add(internal::StatusCache& cache, std::string_view repo_path, std::string_view url,
                   std::string_view path, const std::optional<std::string>& branch) {
  SuiteRepo repo = open_suite_repo(repo_path);
  validate_remote_url(url);
  std::string relative = validate_path_in_repo(repo.root, path);
  GitArgs args{"submodule", "add"};
  if (auto b = trimmed_or_none(branch)) {
    validate_branch_name(repo.root, *b);
    args.insert(args.end(), {"-b", *b});
  }
  args.insert(args.end(), {"--", std::string(util::trim_unicode(url)), relative});
  run_git_text(repo.root, args);
  drop_quick_status(cache, repo);
}

std::string submodule_update(internal::StatusCache& cache, std::string_view repo_path,
                             const SubmoduleUpdateOptions& options) {
  SuiteRepo repo = open_suite_repo(repo_path);
  GitArgs args{"submodule", "update"};
  if (options.init.value_or(true)) args.push_back("--init");
  if (options.recursive.value_or(true)) args.push_back("--recursive");
  if (options.remote.value_or(false)) args.push_back("--remote");
  if (auto path = name_or_none(options.path))
    args.insert(args.end(), {"--", validate_path_in_repo(repo.root, *path)});
  std::string output = run_git_text(repo.root, args);
  drop_quick_status(cache, repo);
  return output;
}

std::string submodule_sync(std::string_view repo_path, const std::optional<std::string>& path) {
  SuiteRepo repo = open_suite_repo(repo_path);
  GitArgs args{"submodule", "sync", "--recursive"};
  if (auto p = name_or_none(path)) {
    args.push_back("--");
    args.push_back(validate_path_in_repo(repo.root, *p));
  }
  return run_git_checked_owned(repo.root, std::move(args));
}

void submodule_set_url(std::string_view repo_path, std::string_view path, std::string_view url) {
  SuiteRepo repo = open_suite_repo(repo_path);
  validate_remote_url(url);
  std::string relative = validate_path_in_repo(repo.root, path);
  run_git_checked(repo.root, {"submodule", "set-url", "--", relative,
                              std::string(util::trim_unicode(url))});
}

void submodule_deinit(internal::StatusCache& cache, std::string_view repo_path,
                      std::string_view path, bool force) {
  SuiteRepo repo = open_suite_repo(repo_path);
  std::string relative = validate_path_in_repo(repo.root, path);
  GitArgs args{"submodule", "deinit"};
  if (force) args.push_back("--force");
  args.insert(args.end(), {"--", relative});
  run_git_checked_owned(repo.root, std::move(args));
  drop_quick_status(cache, repo);
}

void submodule_remove(internal::StatusCache& cache, std::string_view repo_path,
                      std::string_view path) {
  SuiteRepo repo = open_suite_repo(repo_path);
  std::string relative = validate_path_in_repo(repo.root, path);
  std::string name = relative;
  for (const auto& [section, keys] : read_gitmodules_entries(repo.root)) {
    auto found = keys.find("path");
    if (found != keys.end() && found->second == relative) {
      name = section;
      break;
    }
  }
  run_git_checked(repo.root, {"submodule", "deinit", "--force", "--", relative});
  run_git_checked(repo.root, {"rm", "-f", "-q", "--", relative});
  std::filesystem::path store = git_absolute_git_dir(repo.root) / "modules" / name;
  struct stat info {};
  if (::lstat(store.c_str(), &info) == 0 && safe_module_name(name)) {
    std::error_code ec;
    if (!S_ISDIR(info.st_mode))
      ec = std::make_error_code(std::errc::not_a_directory);
    else
      std::filesystem::remove_all(store, ec);
    if (ec) throw util::Error("清理子模块缓存失败: " + util::os_error_text(ec));
  }
  drop_quick_status(cache, repo);
}

// ---- subtrees ------------------------------------------------------------------------------

namespace {

std::vector<SubtreeEntry> read_subtree_records(const std::filesystem::path& root) {
  GitRunOutput output;
  try {
    output =
        run_git_raw(root, {"config", "--local", "-z", "--get-regexp", "^ferrowind-subtree\\."});
  } catch (const util::Error&) {
    return {};
  }
  if (!output.success) return {};
  std::vector<SubtreeEntry> records = parse_subtree_config(output.stdout_text);
  for (SubtreeEntry& record : records) record.exists = entry_exists(root / record.prefix);
  return records;
}

void ensure_git_subtree_available(const std::filesystem::path& root) {
  GitRunOutput output = run_git_raw(root, {"subtree", "-h"});
  if (util::to_ascii_lower(output.stdout_text + output.stderr_text).find("git subtree") ==
      std::string::npos)
    throw util::Error("当前 Git 未安装 subtree 扩展（git subtree）");
}

void write_subtree_record(const std::filesystem::path& root, const std::string& prefix,
                          const std::string& remote, const std::string& branch) {
  run_git_checked(root, {"config", "--local", "ferrowind-subtree." + prefix + ".remote", remote});
  run_git_checked(root, {"config", "--local", "ferrowind-subtree." + prefix + ".branch", branch});
}

}  // namespace

std::string normalize_subtree_prefix(std::string_view prefix) {
  // The folder as named, never trimmed: "lib " is another folder than "lib".
  std::string_view p = prefix;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  bool ok = !util::trim_unicode(p).empty() && p[0] != '-';
  for (std::size_t start = 0; ok && start <= p.size();) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view piece = p.substr(start, end - start);
    ok = !piece.empty() && piece != "..";
    start = end + 1;
  }
  for (std::size_t pos = 0; ok && pos < p.size();)
    ok = !is_control_character(util::decode_utf8(p, pos));
  if (!ok) throw util::Error("子树目录无效: " + std::string(prefix));
  return std::string(p);
}

std::vector<SubtreeEntry> subtree_list(std::string_view repo_path) {
  SuiteRepo repo = open_suite_repo(repo_path);
  return read_subtree_records(repo.root);
}

std::string subtree_action(internal::StatusCache& cache, std::string_view repo_path,
                           std::string_view action, std::string_view prefix_arg,
                           const std::optional<std::string>& remote_arg,
                           const std::optional<std::string>& branch_arg, bool squash) {
  SuiteRepo repo = open_suite_repo(repo_path);
  const std::string prefix = normalize_subtree_prefix(prefix_arg);
  std::optional<SubtreeEntry> stored;
  for (SubtreeEntry& record : read_subtree_records(repo.root))
    if (record.prefix == prefix) stored = std::move(record);
  std::string remote = trimmed_or_none(remote_arg).value_or(stored ? stored->remote : "");
  std::string branch = trimmed_or_none(branch_arg).value_or(stored ? stored->branch : "");

  if (action == "link") {
    validate_remote_url(remote);
    validate_branch_name(repo.root, branch);
    write_subtree_record(repo.root, prefix, remote, branch);
    return "";
  }
  if (action == "unlink") {
    run_git_raw(repo.root,
                {"config", "--local", "--remove-section", "ferrowind-subtree." + prefix});
    return "";
  }
  ensure_git_subtree_available(repo.root);
  validate_remote_url(remote);
  validate_branch_name(repo.root, branch);
  GitArgs args{"subtree"};
  if (action == "add" || action == "pull") {
    args.insert(args.end(), {std::string(action), "--prefix=" + prefix});
    if (squash) args.push_back("--squash");
  } else if (action == "push") {
    args.insert(args.end(), {"push", "--prefix=" + prefix});
  } else {
    throw util::Error("未知操作: " + std::string(action));
  }
  args.insert(args.end(), {remote, branch});
  std::string output = run_git_text(repo.root, args);
  if (action == "add") write_subtree_record(repo.root, prefix, remote, branch);
  drop_quick_status(cache, repo);
  return output;
}

}  // namespace halcyra::zulk_git::suite
