// The folders and files the user reaches outside a project's records: native pickers, folder
// creation and the listing of one folder's entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace halcyra::project {

// One entry of a listed folder. A link is reported as itself, not as what it points to.
// `kind` tells a regular file ("file") from the rest, so an editor never opens what no file
// command reads: "folder", "link", "pipe", "socket", "device" or "unknown" (metadata unreadable).
struct FolderEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;                 // 0 for a folder or unreadable metadata
  std::optional<std::uint64_t> modified;  // whole seconds since 1970; none when unknown
  std::string kind = "unknown";
};

// A chosen path: none when the user cancelled. The folder and file pickers never fail: when no
// dialog can be shown they answer none and log the reason. The save dialog throws util::Error.
std::optional<std::string> pick_folder();
std::optional<std::string> pick_file();
std::optional<std::string> pick_save_path(const std::string& suggested_name);
// A chosen folder for the commands that are not the project pickers (an export's target, a
// note folder): none when the user cancelled; a dialog that cannot be shown throws util::Error
// with its reason ("the dialog failed: " and why), never taken for a cancel.
std::optional<std::string> choose_folder();

// The last component of a chosen path, or the path itself when it has none (a root).
std::string display_name(const std::string& path);

// Creates the folder with its missing parents; an existing folder counts as created. Throws
// util::FileError with the system's text.
void create_folder(const std::string& path);
// The folder's own entries in the system's order, leaving out the desktop's bookkeeping files
// (".DS_Store", "Thumbs.db", ".localized", "._*"). An entry that cannot be read is skipped;
// an unreadable folder gives none.
std::vector<FolderEntry> list_folder(const std::string& path);

}  // namespace halcyra::project

HALCYRA_RECORD(halcyra::project::FolderEntry, "FolderEntry", field("name", &T::name),
               field("path", &T::path), field("is_dir", &T::is_dir), field("size", &T::size),
               field("modified", &T::modified), field("kind", &T::kind));
