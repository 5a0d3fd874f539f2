#include "features/zulk_git/suite/refs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "features/zulk_git/internal/fields.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_beneath.hpp"
#include "util/files_scratch.hpp"
#include "util/text.hpp"
#include "features/zulk_git/suite/frame.hpp"
#include "features/zulk_git/suite/repo.hpp"
#include "features/zulk_git/suite/runner.hpp"

namespace halcyra::zulk_git::suite {

GitArgs remote_config_args() { return {"config", "-z", "--get-regexp", "^remote\\."}; }

namespace {

// A config read that found nothing exits 1 without a word.
std::string remote_config_text(const GitRunOutput& output) {
  if (!output.success && !util::trim_unicode(output.stderr_text).empty())
    throw util::Error(git_failure_text(output));
  return output.success ? output.stdout_text : std::string();
}

}  // namespace

std::string read_remote_config(const std::filesystem::path& root) {
  return remote_config_text(run_git_command(root, remote_config_args()));
}

RefList read_refs(const std::filesystem::path& root) {
  std::vector<GitRunOutput> runs = run_git_together(
      root, {{"for-each-ref", kRefListFormat, "refs/heads", "refs/remotes", "refs/tags"},
             remote_config_args()});
  if (!runs[0].success) throw util::Error(git_failure_text(runs[0]));
  return parse_ref_list(runs[0].stdout_text,
                        internal::config_section_names(remote_config_text(runs[1]), "remote."));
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
// exactly what the target holds at that path are set aside (moved, within the repository's
// git folder), the checkout runs once more, and if it is still refused (another file in the
// way) they are put back: the retry undoes itself. After a checkout that went through they
// are removed, the checkout having written the same bytes at their paths.
struct SetAside {
  std::string path;                      // the file's path in the work tree
  std::filesystem::path aside;           // where it lies meanwhile
  util::PlaceBeneath place;              // its folder in the work tree, held
};

// The folder files are set aside in: a scratch folder in the git folder (the same file system
// as the work tree, so a move is a rename), removed with the object unless kept.
struct AsideFolder {
  std::unique_ptr<util::ScratchFolder> folder;
  std::vector<SetAside> files;
};

AsideFolder set_aside_untracked_copies_of(const std::filesystem::path& root,
                                          const std::string& target) {
  AsideFolder folder;
  GitRunOutput missing = run_git_command(
      root, {"diff-index", "-z", "--cached", "--no-renames", "--diff-filter=D", target, "--"});
  if (!missing.success) return folder;  // no tree by that name (a branch git makes from a remote's)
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
  if (paths.empty()) return folder;
  util::UniqueFd held;
  try {
    held = util::open_folder(root);
  } catch (const util::FileError&) {
    return folder;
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
  if (present.empty()) return folder;
  GitRunOutput hashed = run_git_command(root, {"hash-object", "--stdin-paths"}, listed);
  if (!hashed.success) return folder;
  const std::vector<std::string_view> hashes = util::split(hashed.stdout_text, '\n');
  for (std::size_t k = 0; k < present.size() && k < hashes.size(); ++k) {
    if (hashes[k] != blobs[present[k]]) continue;
    if (!folder.folder) {
      try {
        folder.folder = std::make_unique<util::ScratchFolder>(git_absolute_git_dir(root),
                                                              "halcyra-checkout-aside-");
      } catch (const util::FileError&) {
        return folder;
      }
    }
    const std::string name = std::to_string(folder.files.size());
    if (::renameat2(places[k].folder.get(), places[k].name.c_str(), folder.folder->fd(),
                    name.c_str(), RENAME_NOREPLACE) != 0)
      continue;  // left where it is: the checkout refuses as before
    folder.files.push_back({paths[present[k]], folder.folder->path() / name, std::move(places[k])});
  }
  return folder;
}

// Puts the files set aside back where they were, never over a file made there meanwhile;
// answers those that stay aside (their folder then kept).
std::vector<const SetAside*> put_back(AsideFolder& folder) {
  std::vector<const SetAside*> kept;
  for (const SetAside& file : folder.files) {
    const std::string name = file.aside.filename().string();
    if (::renameat2(folder.folder->fd(), name.c_str(), file.place.folder.get(),
                    file.place.name.c_str(), RENAME_NOREPLACE) != 0)
      kept.push_back(&file);
  }
  if (!kept.empty()) folder.folder->kept();
  return kept;
}

// Runs a checkout; one refused for untracked files in its way is run once more with the copies
// of what it writes set aside, which go back where they were if git still refuses. A file that
// cannot go back (one made at its name meanwhile) is named in the failure with where it lies.
void run_checkout(const std::filesystem::path& root, const GitArgs& args, const std::string& target) {
  GitRunOutput out = run_git_command(root, args);
  if (out.success) return;
  if (out.stderr_text.find("untracked working tree files would be overwritten by checkout") ==
      std::string::npos)
    throw util::Error(git_failure_text(out));
  AsideFolder aside = set_aside_untracked_copies_of(root, target);
  if (aside.files.empty()) throw util::Error(git_failure_text(out));
  try {
    out = run_git_command(root, args);
  } catch (const util::Error&) {
    put_back(aside);
    throw;
  }
  if (out.success) return;  // the copies go with their folder
  std::string text = git_failure_text(out);
  for (const SetAside* file : put_back(aside))
    text += "\n已移到一旁: " + file->path + " -> " + util::path_text(file->aside);
  throw util::Error(text);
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
