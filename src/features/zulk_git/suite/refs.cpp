#include "features/zulk_git/suite/refs.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/files_beneath.hpp"
#include "util/text.hpp"
#include "features/zulk_git/suite/frame.hpp"
#include "features/zulk_git/suite/repo.hpp"
#include "features/zulk_git/suite/runner.hpp"

namespace halcyra::zulk_git::suite {

RefList read_refs(const std::filesystem::path& root) {
  return parse_ref_list(
      run_git_checked(root, {"for-each-ref", kRefListFormat, "refs/heads", "refs/remotes",
                             "refs/tags"}));
}

RefList git_refs(std::string_view repo_path) {
  SuiteRepo repo = open_suite_repo(repo_path);
  return read_refs(repo.root);
}

// ---- local branches ------------------------------------------------------------------------

void branch_create(internal::StatusCache& cache, std::string_view repo_path, std::string_view name,
                   const std::optional<std::string>& start_point, bool checkout) {
  SuiteRepo repo = open_suite_repo(repo_path);
  validate_branch_name(repo.root, name);
  GitArgs args = checkout ? GitArgs{"checkout", "-b", std::string(name)}
                          : GitArgs{"branch", std::string(name)};
  if (auto start = trimmed_or_none(start_point)) {
    validate_ref_name(*start);
    args.push_back(*start);
  }
  run_git_checked_owned(repo.root, std::move(args));
  drop_quick_status(cache, repo);
}

std::string branch_delete(std::string_view repo_path, std::string_view name, bool force) {
  SuiteRepo repo = open_suite_repo(repo_path);
  validate_branch_name(repo.root, name);
  std::string tip = resolve_commit(repo.root, "refs/heads/" + std::string(name));
  run_git_checked(repo.root, {"branch", force ? "-D" : "-d", std::string(name)});
  return tip;
}

void branch_rename(internal::StatusCache& cache, std::string_view repo_path, std::string_view name,
                   std::string_view new_name) {
  SuiteRepo repo = open_suite_repo(repo_path);
  validate_branch_name(repo.root, name);
  validate_branch_name(repo.root, new_name);
  run_git_checked(repo.root, {"branch", "-m", std::string(name), std::string(new_name)});
  drop_quick_status(cache, repo);
}

namespace {

// A checkout cut short (the back end killed under it) leaves the files it had written as
// untracked ones, and the next checkout refuses to overwrite them. Those whose content is
// exactly what the target holds at that path are removed: the checkout writes the same bytes
// back, so nothing of the user's is lost; any other file in the way stays, and the checkout
// still refuses. Answers how many were removed.
std::size_t remove_untracked_copies_of(const std::filesystem::path& root, const std::string& target) {
  GitRunOutput missing = run_git_command(
      root, {"diff-index", "-z", "--cached", "--no-renames", "--diff-filter=D", target, "--"});
  if (!missing.success) return 0;  // no tree by that name (a branch git makes from a remote's)
  // Raw entries: ":MODE MODE BLOB BLOB D" NUL path NUL, the target's side first.
  std::vector<std::string> paths, blobs;
  const std::vector<std::string_view> fields = util::split(missing.stdout_text, '\0');
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::vector<std::string_view> head = util::split(fields[i], ' ');
    const std::string_view path = fields[i + 1];
    if (head.size() != 5 || (head[0] != ":100644" && head[0] != ":100755")) continue;
    if (path.empty() || path.find('\n') != std::string_view::npos) continue;
    paths.emplace_back(path);
    blobs.emplace_back(head[2]);
  }
  if (paths.empty()) return 0;
  util::UniqueFd held;
  try {
    held = util::open_folder(root);
  } catch (const util::FileError&) {
    return 0;
  }
  std::vector<util::PlaceBeneath> places;
  std::vector<std::size_t> present;
  std::string listed;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    try {
      util::PlaceBeneath place = util::place_beneath(held.get(), root, paths[i]);
      struct stat st {};
      if (::fstatat(place.folder.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode))
        continue;
      places.push_back(std::move(place));
      present.push_back(i);
      listed += paths[i] + "\n";
    } catch (const util::FileError&) {  // gone, or a way through a link: left alone
    }
  }
  if (present.empty()) return 0;
  GitRunOutput hashed = run_git_command(root, {"hash-object", "--stdin-paths"}, listed);
  if (!hashed.success) return 0;
  const std::vector<std::string_view> hashes = util::split(hashed.stdout_text, '\n');
  std::size_t removed = 0;
  for (std::size_t k = 0; k < present.size() && k < hashes.size(); ++k) {
    if (hashes[k] != blobs[present[k]]) continue;
    try {
      util::remove_beneath(places[k].folder.get(), places[k].name);
      ++removed;
    } catch (const util::FileError&) {
    }
  }
  return removed;
}

// Runs a checkout; one refused for untracked files in its way is run once more after the
// copies of what it writes are removed.
void run_checkout(const std::filesystem::path& root, const GitArgs& args, const std::string& target) {
  GitRunOutput out = run_git_command(root, args);
  if (!out.success &&
      out.stderr_text.find("untracked working tree files would be overwritten by checkout") !=
          std::string::npos &&
      remove_untracked_copies_of(root, target) > 0)
    out = run_git_command(root, args);
  if (!out.success) throw util::Error(git_failure_text(out));
}

}  // namespace

std::optional<std::string> checkout_ref(internal::StatusCache& cache, std::string_view repo_path,
                                        std::string_view target, bool detach,
                                        const std::optional<std::string>& track_as) {
  SuiteRepo repo = open_suite_repo(repo_path);
  validate_ref_name(target);
  std::optional<std::string> previous;
  try {
    const std::string output = run_git_checked(repo.root, {"branch", "--show-current"});
    std::string_view current = util::trim_unicode(output);
    if (!current.empty()) previous = std::string(current);
  } catch (const util::Error&) {
  }
  if (!previous) previous = read_head_hash(repo.root);

  if (auto track = trimmed_or_none(track_as)) {
    validate_branch_name(repo.root, *track);
    run_checkout(repo.root, {"checkout", "-b", *track, "--track", std::string(target)},
                 std::string(target));
  } else if (detach) {
    run_checkout(repo.root, {"checkout", "--detach", std::string(target)}, std::string(target));
  } else {
    run_checkout(repo.root, {"checkout", std::string(target)}, std::string(target));
  }
  drop_quick_status(cache, repo);
  return previous;
}

// ---- tags ----------------------------------------------------------------------------------

void tag_create(std::string_view repo_path, std::string_view name,
                const std::optional<std::string>& target, const std::optional<std::string>& message,
                bool force) {
  SuiteRepo repo = open_suite_repo(repo_path);
  validate_tag_name(repo.root, name);
  GitArgs args{"tag"};
  if (force) args.push_back("-f");
  std::optional<std::string> annotation = trimmed_or_none(message);
  if (annotation) args.insert(args.end(), {"-a", "-F", "-"});
  args.emplace_back(name);
  if (auto commit = trimmed_or_none(target)) {
    validate_ref_name(*commit);
    args.push_back(*commit);
  }
  if (annotation)
    run_git_noninteractive_with_input(repo.root, args, std::move(*annotation));
  else
    run_git_checked_owned(repo.root, std::move(args));
}

std::string tag_delete(std::string_view repo_path, std::string_view name) {
  SuiteRepo repo = open_suite_repo(repo_path);
  validate_tag_name(repo.root, name);
  std::string id;
  try {
    id = util::trim_unicode(run_git_checked(
        repo.root, {"rev-parse", "--verify", "-q", "refs/tags/" + std::string(name)}));
  } catch (const util::Error&) {
    throw util::Error("找不到标签: " + std::string(name));
  }
  run_git_checked(repo.root, {"tag", "-d", std::string(name)});
  return id;
}

std::string tag_push(std::string_view repo_path, std::string_view remote,
                     const std::optional<std::string>& name, bool remove, bool force) {
  SuiteRepo repo = open_suite_repo(repo_path);
  validate_remote_name(remote);
  GitArgs args{"push"};
  if (force) args.push_back("--force");
  args.emplace_back(remote);
  if (auto tag = trimmed_or_none(name)) {
    validate_tag_name(repo.root, *tag);
    if (remove) args.push_back("--delete");
    args.push_back("refs/tags/" + *tag);
  } else {
    args.push_back("--tags");
  }
  return run_git_text(repo.root, args);
}

// ---- upstreams and remote branches ---------------------------------------------------------

void set_upstream(std::string_view repo_path, std::string_view branch,
                  const std::optional<std::string>& upstream) {
  SuiteRepo repo = open_suite_repo(repo_path);
  validate_branch_name(repo.root, branch);
  if (auto target = trimmed_or_none(upstream)) {
    validate_ref_name(*target);
    run_git_checked(repo.root, {"branch", "--set-upstream-to=" + *target, std::string(branch)});
  } else {
    run_git_checked(repo.root, {"branch", "--unset-upstream", std::string(branch)});
  }
}

std::string remote_branch_delete(std::string_view repo_path, std::string_view remote,
                                 std::string_view branch) {
  SuiteRepo repo = open_suite_repo(repo_path);
  validate_remote_name(remote);
  validate_branch_name(repo.root, branch);
  return run_git_text(repo.root, {"push", std::string(remote), "--delete", std::string(branch)});
}

}  // namespace halcyra::zulk_git::suite
