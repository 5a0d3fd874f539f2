#include "platform/process/child_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "util/files.hpp"

namespace halcyra::platform {

namespace fs = std::filesystem;

namespace {

// The machine's own temporary folder, whatever TMPDIR says: the parent of the short folder
// of this user's own.
constexpr const char* kMachineTemporary = "/tmp";
constexpr std::string_view kOwnShortFolder = "halcyra-runs";
// A run folder's name: the prefix and 8 hex digits (util::ScratchFolder's).
constexpr std::size_t kRandomDigits = 8;
// Below the run folder: "/t", what TMPDIR names.
constexpr std::size_t kTemporaryName = 2;

std::mutex fallback_mutex;
fs::path& fallback_folder() {
  static fs::path folder;
  return folder;
}
fs::path& machine_temporary_override() {
  static fs::path folder;
  return folder;
}

fs::path machine_temporary() {
  std::lock_guard lock(fallback_mutex);
  return machine_temporary_override().empty() ? fs::path(kMachineTemporary)
                                              : machine_temporary_override();
}

// Whether a folder of a name `name_length` long under `parent` leaves room for the child's
// sockets below its temporary folder.
bool short_enough(const fs::path& parent, std::size_t name_length) {
  const std::size_t temporary = parent.native().size() + 1 + name_length + kTemporaryName;
  return temporary + kChildSocketMargin <= kSocketPathLimit;
}

// Whether the folder is this user's own real folder that no one else may enter (a link, a
// file, another's or a shared one is not).
bool own_private_folder(const fs::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// The data folder's run folder, made 0700 where missing; none unless it is the user's own.
std::optional<fs::path> data_run_folder() {
  fs::path folder;
  {
    std::lock_guard lock(fallback_mutex);
    folder = fallback_folder();
  }
  if (folder.empty()) return std::nullopt;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!own_private_folder(folder)) return std::nullopt;
  return folder;
}

void make_private(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw util::FileError(errno, util::path_text(folder) + ": ");
}

// Each level of `relative` below `base`, made 0700 where missing.
fs::path make_private_levels(const fs::path& base, const fs::path& relative) {
  fs::path at = base;
  for (const fs::path& level : relative) {
    at /= level;
    make_private(at);
  }
  return at;
}

// Where a folder whose name is `name_length` long goes: the first place that may hold this
// user's temporary files (util::temporary_place_refusal) and leaves room. A refusal names
// each place tried and why it was passed over; ENAMETOOLONG when one was passed over for its
// length alone, EACCES otherwise.
fs::path short_parent(std::size_t name_length) {
  std::vector<std::string> tried;
  bool too_long = false;
  auto consider = [&](const fs::path& place) {
    if (std::string refusal = util::temporary_place_refusal(place); !refusal.empty()) {
      tried.push_back(util::path_text(place) + " (" + refusal + ")");
      return false;
    }
    if (short_enough(place, name_length)) return true;
    too_long = true;
    tried.push_back(util::path_text(place) + " (" + std::to_string(place.native().size()) +
                    " bytes)");
    return false;
  };
  std::string passed_over;
  const fs::path user_temporary = util::system_temporary_folder(passed_over);
  if (!passed_over.empty()) tried.push_back(passed_over);
  if (consider(user_temporary)) return user_temporary;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    const fs::path folder(runtime);
    if (!own_private_folder(folder))
      tried.push_back(util::path_text(folder) + " (not this user's own private folder)");
    else if (consider(folder))
      return folder;
  }
  const fs::path machine = machine_temporary();
  try {
    util::OwnTemporaryFolder own = util::own_temporary_folder(kOwnShortFolder, machine);
    if (consider(own.path)) return own.path;
  } catch (const util::FileError& e) {
    tried.push_back(util::path_text(machine / kOwnShortFolder) + " (" + e.what() + ")");
  }
  if (auto data = data_run_folder(); data && consider(*data)) return *data;
  std::string places;
  for (const std::string& place : tried) places += (places.empty() ? "" : ", ") + place;
  throw util::FileError::with_text(
      too_long ? ENAMETOOLONG : EACCES,
      "no private folder may hold a child's run folder and is short enough for its sockets (a "
      "run folder's temporary folder must leave " + std::to_string(kChildSocketMargin) +
          " of a socket address's " + std::to_string(kSocketPathLimit) +
          " bytes): " + (places.empty() ? "none found" : places));
}

// HOME and the XDG settings folders inside `home`, GSettings in memory.
void give_home(ChildOptions& options, const fs::path& home) {
  make_private(home);
  const struct {
    const char* name;
    const char* below;
  } settings[] = {{"XDG_CONFIG_HOME", ".config"},
                  {"XDG_CACHE_HOME", ".cache"},
                  {"XDG_DATA_HOME", ".local/share"},
                  {"XDG_STATE_HOME", ".local/state"}};
  options.env.emplace_back("HOME", util::path_text(home));
  for (const auto& setting : settings)
    options.env.emplace_back(setting.name,
                             util::path_text(make_private_levels(home, setting.below)));
  options.env.emplace_back("GSETTINGS_BACKEND", "memory");
}

}  // namespace

void give_temporary_folder(ChildOptions& options, const fs::path& temporary) {
  const std::string folder = util::path_text(temporary);
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) options.env.emplace_back(name, folder);
}

void set_child_run_fallback(const fs::path& folder) {
  std::lock_guard lock(fallback_mutex);
  fallback_folder() = folder;
}

namespace detail {

void set_machine_temporary_for_tests(const fs::path& folder) {
  std::lock_guard lock(fallback_mutex);
  machine_temporary_override() = folder;
}

}  // namespace detail

fs::path child_run_parent(std::string_view prefix) {
  return short_parent(prefix.size() + kRandomDigits);
}

ChildRunFolder::ChildRunFolder(std::string_view prefix) {
  if (prefix.empty() || prefix.size() > kChildFolderPrefixLimit)
    throw util::FileError(EINVAL, "a run folder's prefix: ");
  folder_.emplace(child_run_parent(prefix), prefix);
  if (::mkdirat(folder_->fd(), "t", 0700) != 0)
    throw util::FileError(errno, util::path_text(temporary()) + ": ");
}

fs::path ChildRunFolder::profile() const {
  if (::mkdirat(folder_->fd(), "p", 0700) != 0 && errno != EEXIST)
    throw util::FileError(errno, util::path_text(path() / "p") + ": ");
  return path() / "p";
}

void ChildRunFolder::give_temporary(ChildOptions& options) const {
  give_temporary_folder(options, temporary());
}

void ChildRunFolder::give_settings(ChildOptions& options) const {
  if (::mkdirat(folder_->fd(), "h", 0700) != 0 && errno != EEXIST)
    throw util::FileError(errno, util::path_text(path() / "h") + ": ");
  give_settings(options, path() / "h");
}

void ChildRunFolder::give_settings(ChildOptions& options, const fs::path& home) const {
  give_temporary(options);
  give_home(options, home);
  if (::mkdirat(folder_->fd(), "r", 0700) != 0 && errno != EEXIST)
    throw util::FileError(errno, util::path_text(path() / "r") + ": ");
  options.env.emplace_back("XDG_RUNTIME_DIR", util::path_text(path() / "r"));
}

void ChildRunFolder::give_desktop_settings(ChildOptions& options, const fs::path& home) const {
  give_temporary(options);
  give_home(options, home);
}

KeptChildFolder::KeptChildFolder(std::string_view name) {
  if (name.empty() || name.size() > kKeptChildFolderNameLimit || name.find('/') != name.npos)
    throw util::FileError(EINVAL, "a kept child folder's name: ");
  // Room for the name of this user's own beside another's.
  const std::string own_name = std::string(name) + "-" + std::to_string(::geteuid());
  folder_ = util::own_temporary_folder(name, short_parent(own_name.size()));
  if (::mkdirat(folder_.fd.get(), "t", 0700) != 0 && errno != EEXIST)
    throw util::FileError(errno, util::path_text(temporary()) + ": ");
}

void KeptChildFolder::give_temporary(ChildOptions& options) const {
  give_temporary_folder(options, temporary());
}

void KeptChildFolder::give_settings(ChildOptions& options, const fs::path& home) const {
  give_temporary(options);
  give_home(options, home);
}

}  // namespace halcyra::platform
