#include "features/note_fs/ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <utility>

#include "features/cleanup/removal.hpp"
#include "features/note_fs/paths.hpp"
#include "features/zulk_fs/blank_office.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/files_beneath.hpp"
#include "util/files_open.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace halcyra::note_fs {

namespace fs = std::filesystem;

namespace {

std::string errno_text() { return util::os_error_text(errno); }

bool stat_follow(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat_follow(path, st);
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return stat_follow(path, st) && S_ISDIR(st.st_mode);
}

// The final component as text; empty when there is none or it is not valid UTF-8.
std::string file_name_text(const std::string& path) {
  std::string name = util::last_component(path);
  return util::is_valid_utf8(name) ? name : std::string();
}

bool inside(const std::string& path, bool follow_final, Scope scope = Scope::NoteFolders) {
  return containing_root(path, follow_final, scope).has_value();
}

// The request's checked path when it lies inside a note folder (through a final link), else
// the failure's text: the first step of every operation on one existing or new entry.
PathCheck check_inside_note_folder(const std::string& requested) {
  PathCheck check = check_note_path(requested);
  if (check && !inside(*check.path, true)) return PathCheck{std::nullopt, kOutsideNoteFolder};
  return check;
}

// The place of an entry inside its note folder, its folder opened beneath the note folder
// without following a link (made when missing with create_folders), so the work done there
// cannot be led out by a folder swapped for a link after the check; with follow_final a link at
// the name is followed once when it leads inside. Answers the failure's text instead when the
// path is outside, a link is met on the way, or a folder cannot be opened or made.
struct NotePlace {
  std::optional<util::PlaceBeneath> place;
  std::string error;
};
NotePlace note_place(const std::string& path, bool create_folders, bool follow_final,
                     Scope scope = Scope::NoteFolders) {
  auto root = containing_root(path, follow_final, scope);
  if (!root) return {std::nullopt, kOutsideNoteFolder};
  try {
    fs::path location = fs::absolute(fs::path(path));
    return {follow_final ? util::file_place_beneath_root(*root, location, create_folders)
                         : util::place_beneath_root(*root, location, create_folders),
            {}};
  } catch (const util::LeftFolderError&) {
    return {std::nullopt, kOutsideNoteFolder};
  } catch (const util::FileError& e) {
    return {std::nullopt, util::os_error_text(e.error_number())};
  }
}

// Removes the entry permanently from its note folder, reached from the folder without
// following links (a link is removed, never entered).
void remove_entry(const fs::path& root, const std::string& path) {
  fs::path location = resolved_location(path);
  fs::path from = location == root ? root.parent_path() : root;
  cleanup::remove_permanently(from.string(), location.string());
}

// A write replaces the note atomically (a crash or a full disk leaves the old text whole); an
// append adds to the file in place.
NoteFileResult write_or_append(const std::string& file_path, const std::string& content,
                               bool append) {
  PathCheck check = check_inside_note_folder(file_path);
  if (!check) return failed<NoteFileResult>(check.error);
  const std::string& path = *check.path;
  // Written beneath the note folder opened once: a folder on the way swapped for a link
  // meanwhile is refused, never written through.
  NotePlace found = note_place(path, true, true);
  if (!found.place) return failed<NoteFileResult>(found.error);
  const util::PlaceBeneath& place = *found.place;
  if (append) {
    try {
      util::append_beneath(place.folder.get(), place.name, content);  // a failed append is cut back
    } catch (const util::LeftFolderError&) {
      return failed<NoteFileResult>(kOutsideNoteFolder);
    } catch (const util::NotRegularFileError& e) {
      return failed<NoteFileResult>(e.what());  // a named pipe or a device, refused at once
    } catch (const util::FileError& e) {
      return failed<NoteFileResult>(util::os_error_text(e.error_number()));
    }
  } else {
    try {
      util::write_file_beneath(place.folder.get(), place.name, content);
    } catch (const util::LeftFolderError&) {
      return failed<NoteFileResult>(kOutsideNoteFolder);
    } catch (const util::FileError& e) {
      return failed<NoteFileResult>(e.what());
    }
  }
  return NoteFileResult{true, path, std::nullopt};
}

}  // namespace

// ---- content ----

NoteFileContentResult read_note_content(const std::string& file_path) {
  PathCheck check = check_inside_note_folder(file_path);
  if (!check) return failed<NoteFileContentResult>(check.error);
  const std::string& path = *check.path;
  struct stat st {};
  if (!stat_follow(path, st)) return failed<NoteFileContentResult>(errno_text());
  if (!S_ISREG(st.st_mode)) return failed<NoteFileContentResult>(kNotAFile);
  std::string text;
  try {
    text = util::read_file(path);
  } catch (const util::Error& e) {
    return failed<NoteFileContentResult>(e.what());
  }
  if (!util::is_valid_utf8(text))
    return failed<NoteFileContentResult>("stream did not contain valid UTF-8");
  return NoteFileContentResult{true, std::move(text), path, std::nullopt};
}

NoteFileResult write_note_content(const std::string& file_path, const std::string& content) {
  return write_or_append(file_path, content, false);
}

NoteFileResult append_note_content(const std::string& file_path, const std::string& content) {
  return write_or_append(file_path, content, true);
}

bool note_file_exists(const std::string& file_path) {
  PathCheck check = check_inside_note_folder(file_path);
  return check && exists(*check.path);
}

// ---- rename, move, copy ----

NoteRenameResult rename_note_entry(const std::string& old_text, const std::string& new_text,
                                   bool folder) {
  PathCheck old_check = check_note_path(old_text);
  if (!old_check) return failed<NoteRenameResult>(old_check.error);
  PathCheck new_check = check_note_path(new_text);
  if (!new_check) return failed<NoteRenameResult>(new_check.error);
  const std::string& old_path = *old_check.path;
  const std::string& new_path = *new_check.path;
  if (!inside(old_path, false) || !inside(new_path, false))
    return failed<NoteRenameResult>(kOutsideNoteFolder);
  if (!exists(old_path)) return failed<NoteRenameResult>(folder ? "源文件夹不存在" : "源文件不存在");
  if (!folder && is_folder(old_path)) return failed<NoteRenameResult>("源路径是文件夹");
  if (folder && !is_folder(old_path)) return failed<NoteRenameResult>("源路径不是文件夹");
  const char* taken = folder ? "目标文件夹已存在" : "目标文件已存在";
  if (exists(new_path)) return failed<NoteRenameResult>(taken);
  // Both ends reached beneath their note folders, the new one's folders made there.
  NotePlace from = note_place(old_path, false, false);
  if (!from.place) return failed<NoteRenameResult>(from.error);
  NotePlace to = note_place(new_path, true, false);
  if (!to.place) return failed<NoteRenameResult>(to.error);
  try {
    // In one step with the look at the name: a file another program saves there meanwhile (a
    // sync client, an editor) is kept, and the rename answers that the name is taken.
    util::rename_beneath(from.place->folder.get(), from.place->name, to.place->folder.get(),
                         to.place->name);
  } catch (const util::LeftFolderError&) {
    return failed<NoteRenameResult>(kOutsideNoteFolder);
  } catch (const util::FileError& e) {
    return failed<NoteRenameResult>(e.error_number() == EEXIST
                                        ? std::string(taken)
                                        : util::os_error_text(e.error_number()));
  }
  return NoteRenameResult{true, old_path, new_path,
                          folder ? "文件夹重命名成功" : "文件重命名成功", std::nullopt};
}

NoteMoveCopyResult move_note_file(const std::string& source_text,
                                  const std::string& target_text) {
  PathCheck source_check = check_note_path(source_text);
  if (!source_check) return failed<NoteMoveCopyResult>(source_check.error);
  PathCheck target_check = check_note_path(target_text);
  if (!target_check) return failed<NoteMoveCopyResult>(target_check.error);
  const std::string& source = *source_check.path;
  const std::string& target_folder = *target_check.path;
  if (!inside(source, false) || !inside(target_folder, true))
    return failed<NoteMoveCopyResult>(kOutsideNoteFolder);
  if (!exists(source)) return failed<NoteMoveCopyResult>("源文件不存在");
  if (is_folder(source)) return failed<NoteMoveCopyResult>("源路径是文件夹，请使用移动文件夹功能");
  std::string name = file_name_text(source);
  std::string target = (fs::path(target_folder) / name).string();
  NotePlace from = note_place(source, false, false);
  if (!from.place) return failed<NoteMoveCopyResult>(from.error);
  NotePlace to = note_place(target, true, false);
  if (!to.place) return failed<NoteMoveCopyResult>(to.error);
  constexpr const char* kTaken = "目标位置已存在同名文件";
  if (exists(target)) return failed<NoteMoveCopyResult>(kTaken);
  try {
    // The name taken only while it is free, as in a rename.
    util::rename_beneath(from.place->folder.get(), from.place->name, to.place->folder.get(),
                         to.place->name);
  } catch (const util::LeftFolderError&) {
    return failed<NoteMoveCopyResult>(kOutsideNoteFolder);
  } catch (const util::FileError& e) {
    return failed<NoteMoveCopyResult>(e.error_number() == EEXIST
                                          ? std::string(kTaken)
                                          : util::os_error_text(e.error_number()));
  }
  return NoteMoveCopyResult{true, source, target, name, std::nullopt};
}

std::string copy_name(const std::string& name, std::uint32_t n) {
  std::size_t dot = name.rfind('.');
  bool has_extension = dot != std::string::npos && dot != 0;
  std::string stem = has_extension ? name.substr(0, dot) : name;
  std::string extension = has_extension ? name.substr(dot + 1) : std::string();
  std::string out = stem + "_copy" + std::to_string(n);
  if (!extension.empty()) out += "." + extension;
  return out;
}

NoteMoveCopyResult copy_note_file(const std::string& source_text,
                                  const std::string& target_text) {
  PathCheck source_check = check_note_path(source_text);
  if (!source_check) return failed<NoteMoveCopyResult>(source_check.error);
  PathCheck target_check = check_note_path(target_text);
  if (!target_check) return failed<NoteMoveCopyResult>(target_check.error);
  const std::string& source = *source_check.path;
  const std::string& target_folder = *target_check.path;
  if (!inside(source, true, Scope::NoteFoldersOrProjects) || !inside(target_folder, true))
    return failed<NoteMoveCopyResult>(kOutsideNoteFolder);
  if (!exists(source)) return failed<NoteMoveCopyResult>("源文件不存在");
  if (is_folder(source)) return failed<NoteMoveCopyResult>("暂不支持复制文件夹");
  struct stat source_st {};
  if (::stat(source.c_str(), &source_st) != 0)
    return failed<NoteMoveCopyResult>(util::os_error_text(errno));
  // A pipe or a device has no copy (and a pipe would wait for a writer).
  if (!S_ISREG(source_st.st_mode)) return failed<NoteMoveCopyResult>(util::os_error_text(ENOTSUP));
  std::string name = file_name_text(source);
  fs::path target = fs::path(target_folder) / name;
  // The copies are made in the target folder opened once beneath its note folder.
  NotePlace into = note_place(target.string(), true, false);
  if (!into.place) return failed<NoteMoveCopyResult>(into.error);
  const int folder = into.place->folder.get();
  for (std::uint32_t n = 0;; ++n) {
    std::string entry = n > 0 ? copy_name(name, n) : name;
    if (n > 0) target = fs::path(target_folder) / entry;
    if (util::entry_kind_beneath(folder, entry) != util::EntryKind::none) continue;
    // The copy gets its name only once whole, and only while the name is free, so a kill or
    // a failure leaves nothing and a name taken meanwhile is never overwritten (the next is
    // tried).
    try {
      util::copy_file_atomically(source, util::path_in_folder(folder, entry),
                                 util::ReplaceOptions{.create_only = true, .at_name = true});
      break;
    } catch (const util::FileError& e) {
      if (e.error_number() != EEXIST) return failed<NoteMoveCopyResult>(e.what());
    } catch (const util::Error& e) {
      return failed<NoteMoveCopyResult>(e.what());
    }
  }
  return NoteMoveCopyResult{true, source, target.string(), file_name_text(target.string()),
                            std::nullopt};
}

// ---- creation ----

NoteFileResult create_note_file(const std::string& parent_path, const std::string& file_name,
                                const NewFileBytes& bytes) {
  if (util::trim_unicode(parent_path).empty())
    return failed<NoteFileResult>("父路径不能为空，请提供有效的目录路径");
  PathCheck check = check_note_path(parent_path);
  if (!check) return failed<NoteFileResult>(check.error);
  const std::string& parent = *check.path;
  std::string name = file_name;
  std::replace(name.begin(), name.end(), '\\', '/');
  name = util::last_component(name);
  if (util::trim_unicode(name).empty()) return failed<NoteFileResult>("文件名不能为空");
  std::string target = (fs::path(parent) / name).string();
  if (!inside(target, true)) return failed<NoteFileResult>(kOutsideNoteFolder);
  NotePlace found = note_place(target, true, false);
  if (!found.place) return failed<NoteFileResult>(found.error);
  if (exists(target)) return failed<NoteFileResult>("文件已存在");
  std::string content = bytes.bytes;
  if (bytes.by_extension) {
    std::size_t dot = name.rfind('.');
    std::string extension;
    if (dot != std::string::npos && dot != 0) extension = name.substr(dot + 1);
    for (char& c : extension)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (extension == "docx") content = zulk_fs::blank_docx_bytes();
    if (extension == "xlsx") content = zulk_fs::blank_xlsx_bytes();
    if (extension == "pptx") content = zulk_fs::blank_pptx_bytes();
  }
  // Named only once whole (a kill or a full disk leaves nothing) and only while the name is
  // free: a file that appeared since the test above is never replaced.
  try {
    util::write_file_beneath(found.place->folder.get(), found.place->name, content,
                             util::ReplaceOptions{.create_only = true});
  } catch (const util::LeftFolderError&) {
    return failed<NoteFileResult>("文件已存在");
  } catch (const util::FileError& e) {
    return failed<NoteFileResult>(e.error_number() == EEXIST ? "文件已存在" : e.what());
  }
  return NoteFileResult{true, target, std::nullopt};
}

// ---- folders and deletion ----

NoteFolderResult create_note_folder(const std::string& folder_path) {
  PathCheck check = check_inside_note_folder(folder_path);
  if (!check) return failed<NoteFolderResult>(check.error);
  const std::string& path = *check.path;
  // Made beneath the note folder opened once, each missing folder with mkdirat on the one held
  // before: a folder on the way swapped for a link meanwhile is refused, never made through.
  // A folder already there (the note folder itself, a link to a folder inside) is made anew by
  // no one.
  if (is_folder(path)) return NoteFolderResult{true, path, std::nullopt};
  auto root = containing_root(path, true, Scope::NoteFolders);
  if (!root) return failed<NoteFolderResult>(kOutsideNoteFolder);
  try {
    util::make_folder_beneath_root(*root, fs::absolute(fs::path(path)));
  } catch (const util::LeftFolderError&) {
    return failed<NoteFolderResult>(kOutsideNoteFolder);
  } catch (const util::NotRegularFileError& e) {
    return failed<NoteFolderResult>(e.what());  // a named pipe or a device at the name
  } catch (const util::FileError& e) {
    return failed<NoteFolderResult>(util::os_error_text(e.error_number()));
  }
  return NoteFolderResult{true, path, std::nullopt};
}

namespace {

// Removes a file or a folder tree inside a note folder; a folder is asked for by folder_only.
template <class Result>
Result delete_note_entry(const std::string& requested, bool folder_only) {
  PathCheck check = check_note_path(requested);
  if (!check) return failed<Result>(check.error);
  const std::string& path = *check.path;
  auto root = containing_root(path, false);
  if (!root) return failed<Result>(kOutsideNoteFolder);
  struct stat st {};
  if (!stat_follow(path, st)) return failed<Result>(errno_text());
  if (folder_only && !S_ISDIR(st.st_mode)) return failed<Result>(kNotAFolder);
  try {
    remove_entry(*root, path);
  } catch (const util::Error& e) {
    return failed<Result>(e.what());
  }
  return Result{true, path, std::nullopt};
}

}  // namespace

NoteFolderResult delete_note_folder(const std::string& folder_path) {
  return delete_note_entry<NoteFolderResult>(folder_path, true);
}

NoteFileResult delete_note_file(const std::string& file_path) {
  return delete_note_entry<NoteFileResult>(file_path, false);
}

// ---- listing ----

namespace {

bool skipped_in_listing(const std::string& name) {
  return (!name.empty() && name.front() == '.') || name == "node_modules" ||
         name == "Thumbs.db";
}

std::string time_text(const struct timespec& time) {
  return util::format_rfc3339_utc_offset(static_cast<std::int64_t>(time.tv_sec) * 1000000000 +
                                         time.tv_nsec);
}

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

using Visited = std::set<std::pair<dev_t, ino_t>>;

// The folder's entries, sorted; throws util::Error with the system's text. `ancestors` holds
// the folders from the walk's top down to this one: a folder is listed whole wherever it stands
// (a folder reached through a link too), and one that is among its own ancestors (a link back
// up) is listed without its entries, so a link cycle ends.
std::vector<CustomFolderEntry> walk_custom_folder(const std::string& folder, Visited& ancestors) {
  std::vector<std::string> names;
  {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) throw util::Error(errno_text());
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      // A note's save caught in its moment under a temporary name is not shown.
      if (name != "." && name != ".." &&
          !util::hide_replacement_temporary(fs::path(folder) / name))
        names.push_back(std::move(name));
      errno = 0;
    }
    int error = errno;
    ::closedir(dir);
    if (error != 0) throw util::Error(util::os_error_text(error));
  }
  std::vector<CustomFolderEntry> entries;
  for (const std::string& raw : names) {
    std::string name = util::to_valid_utf8(raw);
    if (skipped_in_listing(name)) continue;
    std::string path = join(folder, raw);
    struct stat st {};
    if (!stat_follow(path, st)) throw util::Error(errno_text());
    CustomFolderEntry entry;
    entry.name = name;
    entry.path = util::to_valid_utf8(path);
    entry.isDirectory = S_ISDIR(st.st_mode);
    entry.lastModified = time_text(st.st_mtim);
    if (entry.isDirectory) {
      if (ancestors.insert({st.st_dev, st.st_ino}).second) {
        entry.children = walk_custom_folder(path, ancestors);
        ancestors.erase({st.st_dev, st.st_ino});
      } else {
        entry.children = std::vector<CustomFolderEntry>{};
      }
    } else {
      entry.size = static_cast<std::int64_t>(st.st_size);
    }
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CustomFolderEntry& a, const CustomFolderEntry& b) {
                     if (a.isDirectory != b.isDirectory) return a.isDirectory;
                     return util::unicode_lower(a.name) < util::unicode_lower(b.name);
                   });
  return entries;
}

}  // namespace

CustomFolderListResult list_custom_folders(const std::string& note_path) {
  // Trimmed: a folder only listed, never acted on.
  PathCheck check = check_inside_note_folder(std::string(util::trim_unicode(note_path)));
  if (!check) return failed<CustomFolderListResult>(check.error);
  const std::string& path = *check.path;
  struct stat st {};
  if (!stat_follow(path, st)) return CustomFolderListResult{true, {}, {}, {}, std::nullopt};
  if (!S_ISDIR(st.st_mode)) return failed<CustomFolderListResult>(kNotAFolder);
  CustomFolderListResult result;
  try {
    Visited ancestors{{st.st_dev, st.st_ino}};
    result.tree = walk_custom_folder(path, ancestors);
  } catch (const util::Error& e) {
    return failed<CustomFolderListResult>(e.what());
  }
  result.success = true;
  for (const CustomFolderEntry& entry : result.tree)
    (entry.isDirectory ? result.folders : result.files).push_back(entry);
  return result;
}

}  // namespace halcyra::note_fs
