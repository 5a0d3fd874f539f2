#include "features/project/folders.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/log.hpp"
#include "platform/desktop/dialogs.hpp"
#include "util/files.hpp"

namespace halcyra::project {

namespace {

constexpr platform::DialogFailureTexts kDialogTexts{
    "native dialogs are not available: zenity was not found on PATH", "the dialog failed: "};

std::optional<std::string> first_choice(const platform::FileDialog& dialog) {
  std::vector<std::string> chosen = platform::choose_files(dialog, kDialogTexts);
  if (chosen.empty()) return std::nullopt;
  return chosen.front();
}

// The folder and file pickers never fail: a dialog that cannot be shown answers as a cancel,
// and the reason goes to the log.
std::optional<std::string> first_choice_or_cancel(const platform::FileDialog& dialog) {
  platform::PickerOutcome outcome = platform::pick_files(dialog);
  if (outcome.failure) app::log::warn("the picker answered as cancelled: " + *outcome.failure);
  if (outcome.paths.empty()) return std::nullopt;
  return outcome.paths.front();
}

bool is_bookkeeping_file(const std::string& name) {
  return name == ".DS_Store" || name == "Thumbs.db" || name == ".localized" ||
         (name.size() >= 2 && name.compare(0, 2, "._") == 0);
}

}  // namespace

std::optional<std::string> pick_folder() {
  platform::FileDialog dialog;
  dialog.directory = true;
  return first_choice_or_cancel(dialog);
}

std::optional<std::string> pick_file() {
  return first_choice_or_cancel(platform::FileDialog{});
}

std::optional<std::string> pick_save_path(const std::string& suggested_name) {
  platform::FileDialog dialog;
  dialog.save = true;
  dialog.default_path = suggested_name;
  return first_choice(dialog);
}

std::optional<std::string> choose_folder() {
  platform::FileDialog dialog;
  dialog.directory = true;
  return first_choice(dialog);
}

std::string display_name(const std::string& path) {
  std::string name = util::last_component(path);
  return name.empty() ? util::path_text(path) : util::path_text(name);
}

void create_folder(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) throw util::FileError(error.value());
  // Something other than a folder already standing at the path is no success.
  if (!std::filesystem::is_directory(path, error)) throw util::FileError(EEXIST);
}

// readdir() answers an entry it cannot read as an error; that entry is skipped and the
// listing goes on with the next one. A folder whose reads keep failing (the system cannot
// step past the bad place) ends the listing after a few tries rather than looping.
std::vector<FolderEntry> list_folder(const std::string& path) {
  constexpr int kFailuresInARow = 4;
  std::vector<FolderEntry> entries;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return entries;
  int failures = 0;
  while (true) {
    errno = 0;
    const struct dirent* child = ::readdir(dir);
    if (child == nullptr) {
      if (errno == 0 || ++failures >= kFailuresInARow) break;
      continue;
    }
    failures = 0;
    std::string raw = child->d_name;
    if (raw == "." || raw == "..") continue;
    std::string name = util::path_text(raw);
    if (is_bookkeeping_file(name)) continue;
    std::filesystem::path full = std::filesystem::path(path) / raw;
    FolderEntry entry{name, util::path_text(full), false, 0, std::nullopt, "unknown"};
    struct stat st {};
    if (::lstat(full.c_str(), &st) == 0) {
      entry.is_dir = S_ISDIR(st.st_mode);
      entry.kind = S_ISREG(st.st_mode)   ? "file"
                   : S_ISDIR(st.st_mode) ? "folder"
                   : S_ISLNK(st.st_mode) ? "link"
                   : S_ISFIFO(st.st_mode) ? "pipe"
                   : S_ISSOCK(st.st_mode) ? "socket"
                                          : "device";
      if (!entry.is_dir) entry.size = static_cast<std::uint64_t>(st.st_size);
      if (st.st_mtim.tv_sec >= 0) entry.modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    } else {
      entry.is_dir = child->d_type == DT_DIR;
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  return entries;
}

}  // namespace halcyra::project
