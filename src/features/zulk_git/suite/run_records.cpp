#include "features/zulk_git/suite/run_records.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "app/log.hpp"
#include "app/setup.hpp"
#include "platform/process/child_process.hpp"
#include "util/files.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::zulk_git::suite {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "git-runs-", kSuffix = ".record";

// A lock no older than its record by this much is taken for one of the recorded runs' (the
// file system's clock and ours may round differently).
constexpr auto kClockSlack = std::chrono::seconds(2);

// The records of this process: one file per repository folder with runs in flight, held open
// and locked (so a start in another process leaves it alone) while any run there lasts.
struct Held {
  int runs = 0;
  util::UniqueFd fd;
  fs::path file;
};

std::mutex g_mutex;
std::map<std::string, Held> g_held;

fs::path record_file(const fs::path& folder, const std::string& key) {
  char name[48];
  std::snprintf(name, sizeof name, "%016llx-%ld",
                static_cast<unsigned long long>(util::fnv1a_64(key)),
                static_cast<long>(::getpid()));
  return folder / (std::string(kPrefix) + name + std::string(kSuffix));
}

std::string absolute_text(const fs::path& cwd) {
  std::error_code ec;
  fs::path absolute = fs::absolute(cwd, ec);
  return (ec ? cwd : absolute).lexically_normal().string();
}

}  // namespace

GitRunRecord::GitRunRecord(const fs::path& cwd) : key_(absolute_text(cwd)) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Held& held = g_held[key_];
  if (held.runs++ > 0) return;
  const fs::path folder = util::older_copies_folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  held.file = record_file(folder, key_);
  held.fd = util::UniqueFd(::open(held.file.c_str(),
                                  O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!held.fd.valid()) return;
  ::flock(held.fd.get(), LOCK_EX | LOCK_NB);
  const std::string text = key_ + "\n";
  if (::write(held.fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ::unlink(held.file.c_str());
    held.fd.reset();
  }
}

GitRunRecord::~GitRunRecord() {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_held.find(key_);
  if (it == g_held.end() || --it->second.runs > 0) return;
  if (it->second.fd.valid()) ::unlink(it->second.file.c_str());
  g_held.erase(it);
}

namespace {

// The git folders of the repository a run in `cwd` worked on: its .git folder (or the one a
// .git file names, a linked worktree's or a submodule's) and that folder's common folder; a
// bare repository or a .git folder itself stands for itself. Empty when none is found.
std::vector<fs::path> git_folders(const fs::path& cwd, fs::path& top) {
  // A repository's own folder, or a linked worktree's (.git/worktrees/NAME: its HEAD and index,
  // the rest in the common folder it names).
  auto is_git_folder = [](const fs::path& at) {
    std::error_code ec;
    return fs::is_regular_file(at / "HEAD", ec) &&
           ((fs::is_directory(at / "objects", ec) && fs::is_directory(at / "refs", ec)) ||
            fs::is_regular_file(at / "commondir", ec));
  };
  std::vector<fs::path> found;
  for (fs::path at = cwd;; at = at.parent_path()) {
    std::error_code ec;
    const fs::path dot = at / ".git";
    fs::path git;
    if (fs::is_directory(dot, ec)) {
      git = dot;
    } else if (fs::is_regular_file(dot, ec)) {
      std::string text;
      try {
        text = util::read_file(dot, 4096);
      } catch (const std::exception&) {
      }
      if (text.starts_with("gitdir:")) {
        std::string named(util::trim_unicode(std::string_view(text).substr(7)));
        fs::path path(named);
        git = path.is_absolute() ? path : at / path;
      }
    } else if (is_git_folder(at)) {
      git = at;
    }
    if (!git.empty() && is_git_folder(git)) {
      top = at;
      found.push_back(git.lexically_normal());
      try {
        std::string common(util::trim_unicode(util::read_file(git / "commondir", 4096)));
        if (!common.empty()) {
          fs::path path(common);
          found.push_back((path.is_absolute() ? path : git / path).lexically_normal());
        }
      } catch (const std::exception&) {
      }
      return found;
    }
    if (at == at.parent_path() || at.empty()) return {};
  }
}

bool inside(const std::string& path, const fs::path& folder) {
  const std::string base = folder.string();
  return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                          path[base.size()] == '/');
}

// The work trees of a repository whose common git folder is `common`: the main one (the folder
// holding a ".git" folder) and each linked worktree's, which its .git/worktrees/NAME/gitdir
// names (the path of that work tree's .git file).
std::vector<fs::path> work_trees_of(const fs::path& common) {
  std::vector<fs::path> trees;
  if (common.filename() == ".git") trees.push_back(common.parent_path());
  std::error_code ec;
  for (fs::directory_iterator it(common / "worktrees", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string named;
    try {
      named = std::string(util::trim_unicode(util::read_file(it->path() / "gitdir", 4096)));
    } catch (const std::exception&) {
      continue;
    }
    fs::path dot_git(named);
    if (dot_git.is_absolute()) trees.push_back(dot_git.lexically_normal().parent_path());
  }
  return trees;
}

// Which of these files some process holds open now (its /proc/PID/fd names the file): a lock a
// live program holds, git or not, is its own.
std::set<std::string> held_open(const std::set<std::string>& files) {
  std::set<std::string> held;
  if (files.empty()) return held;
  // /proc names a file by its resolved path.
  std::map<std::string, std::string> resolved;
  for (const std::string& file : files) {
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(file, ec);
    resolved[ec ? file : real.string()] = file;
  }
  DIR* proc = ::opendir("/proc");
  if (!proc) return files;  // nothing can be proved: every lock stays
  while (dirent* entry = ::readdir(proc)) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::error_code ec;
    const fs::path fds = fs::path("/proc") / entry->d_name / "fd";
    for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(it->path(), link_ec).string();
      if (link_ec) continue;
      if (auto found = resolved.find(target); found != resolved.end())
        held.insert(found->second);
    }
  }
  ::closedir(proc);
  return held;
}

// Whether a git process runs with its folder inside one of these (git works from its
// repository's top, or from its git folder): the one sign that a lock there is a live git's.
bool git_running_in(const std::vector<fs::path>& folders) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool running = false;
  const std::string self = std::to_string(::getpid());
  while (dirent* entry = ::readdir(proc)) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos ||
        name == self)
      continue;
    std::string comm;
    try {
      comm = util::read_file(fs::path("/proc") / entry->d_name / "comm", 256);
    } catch (const std::exception&) {
      continue;
    }
    if (!comm.starts_with("git")) continue;
    std::error_code ec;
    const fs::path cwd = fs::read_symlink(fs::path("/proc") / entry->d_name / "cwd", ec);
    if (ec) continue;
    for (const fs::path& folder : folders)
      if (inside(cwd.string(), folder)) running = true;
    if (running) break;
  }
  ::closedir(proc);
  return running;
}

// The lock files git makes in a git folder: at its top (index.lock, HEAD.lock, ORIG_HEAD.lock,
// config.lock, packed-refs.lock, shallow.lock, …), anywhere under refs/ and logs/ (a branch's,
// the stash's), and at the top of each linked worktree's folder. Those made since `since`.
void lock_files(const fs::path& git, std::chrono::system_clock::time_point since,
                std::vector<fs::path>& out) {
  auto take = [&](const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const auto made = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (made + kClockSlack >= since) out.push_back(file);
  };
  auto top_of = [&](const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".lock") take(it->path());
  };
  top_of(git);
  for (const char* below : {"refs", "logs"}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(git / below, ec), end; !ec && it != end;
         it.increment(ec))
      if (it->path().extension() == ".lock") take(it->path());
  }
  std::error_code ec;
  for (fs::directory_iterator it(git / "worktrees", ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) top_of(it->path());
}

}  // namespace

std::vector<std::string> remove_locks_of_killed_git_runs(const fs::path& given) {
  const fs::path folder = given.empty() ? util::older_copies_folder() : given;
  std::vector<std::string> removed;
  std::error_code ec;
  std::vector<fs::path> records;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kPrefix) && name.ends_with(kSuffix)) records.push_back(it->path());
  }
  for (const fs::path& record : records) {
    util::UniqueFd fd(::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) continue;
    // Held: the runs of a process that lives (this one's, or another's on this data folder).
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat st {};
    std::string text;
    try {
      text = util::read_all(fd.get(), 8192);
    } catch (const std::exception&) {
    }
    if (::fstat(fd.get(), &st) != 0) continue;
    const std::string cwd(util::trim_unicode(text));
    fs::path top;
    const std::vector<fs::path> gits = cwd.empty() ? std::vector<fs::path>{}
                                                    : git_folders(cwd, top);
    if (!gits.empty()) {
      // A git at work anywhere in the repository (its git folders, the work tree the run was
      // in, the main and every linked work tree) may hold any of these locks: a later start
      // looks.
      std::vector<fs::path> folders = gits;
      folders.push_back(top);
      for (const fs::path& tree : work_trees_of(gits.back())) folders.push_back(tree);
      if (git_running_in(folders)) continue;
      const auto since = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
      std::set<std::string> candidates;
      for (const fs::path& git : gits) {
        std::vector<fs::path> locks;
        lock_files(git, since, locks);
        for (const fs::path& lock : locks) candidates.insert(lock.string());
      }
      // One held open by a live program stays; so does the record, for a later start.
      const std::set<std::string> held = held_open(candidates);
      for (const std::string& lock : candidates)
        if (held.count(lock) == 0 && ::unlink(lock.c_str()) == 0) removed.push_back(lock);
      if (!held.empty()) continue;
    }
    ::unlink(record.c_str());
  }
  return removed;
}

void register_zulk_git_startup(app::StartupSteps& steps) {
  steps.add({"locks of killed git runs", app::StartupPhase::Data, 40, [](app::App&) {
               // What a dead back end left running (a git included) was ended by the start
               // before this step, so such a git holds no lock past it.
               for (const std::string& lock : remove_locks_of_killed_git_runs())
                 app::log::warn("removed " + util::path_text(lock) +
                                ", a lock file git left when the back end was killed");
             }});
}

}  // namespace halcyra::zulk_git::suite
