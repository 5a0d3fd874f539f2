// The note file operations: content, creation, rename, move and copy, folder creation and
// deletion, and the folder listing. Each is a plain synchronous function for the blocking
// pool; every failure is answered inside its reply record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace halcyra::note_fs {

using OptText = std::optional<std::string>;

struct NoteFileContentResult {
  bool success = false;
  OptText content;
  OptText filePath;
  OptText error;
};

struct NoteFileResult {
  bool success = false;
  OptText filePath;
  OptText error;
};

struct NoteFolderResult {
  bool success = false;
  OptText folderPath;
  OptText error;
};

struct NoteRenameResult {
  bool success = false;
  OptText oldPath;
  OptText newPath;
  OptText message;
  OptText error;
};

struct NoteMoveCopyResult {
  bool success = false;
  OptText sourcePath;
  OptText targetPath;
  OptText fileName;
  OptText error;
};

struct CustomFolderEntry {
  std::string name;
  std::string path;
  bool isDirectory = false;
  std::string lastModified;
  std::optional<std::int64_t> size;
  std::optional<std::vector<CustomFolderEntry>> children;
};

struct CustomFolderListResult {
  bool success = false;
  std::vector<CustomFolderEntry> tree;
  std::vector<CustomFolderEntry> folders;
  std::vector<CustomFolderEntry> files;
  OptText error;
};

// A failed record of the kind: success false, the text as error, every other field null.
template <class R>
R failed(const std::string& text) {
  R r{};
  r.error = text;
  return r;
}

NoteFileContentResult read_note_content(const std::string& file_path);
NoteFileResult write_note_content(const std::string& file_path, const std::string& content);
NoteFileResult append_note_content(const std::string& file_path, const std::string& content);
bool note_file_exists(const std::string& file_path);

NoteRenameResult rename_note_entry(const std::string& old_path, const std::string& new_path,
                                   bool is_folder);
NoteMoveCopyResult move_note_file(const std::string& source, const std::string& target_folder);
NoteMoveCopyResult copy_note_file(const std::string& source, const std::string& target_folder);
// The name a copy of name takes when the plain name is taken: stem, "_copy", n, extension.
std::string copy_name(const std::string& name, std::uint32_t n);

// The bytes of a new file: the text, or a new Office document for docx, xlsx and pptx names.
struct NewFileBytes {
  std::string bytes;
  bool by_extension = false;  // Office documents replace the bytes by the name's extension
};
NoteFileResult create_note_file(const std::string& parent_path, const std::string& file_name,
                                const NewFileBytes& bytes);

NoteFolderResult create_note_folder(const std::string& folder_path);
NoteFolderResult delete_note_folder(const std::string& folder_path);
NoteFileResult delete_note_file(const std::string& file_path);

CustomFolderListResult list_custom_folders(const std::string& note_path);

}  // namespace halcyra::note_fs

HALCYRA_RECORD(halcyra::note_fs::NoteFileContentResult, "NoteFileContentResult",
               field("success", &T::success), field("content", &T::content),
               field("filePath", &T::filePath), field("error", &T::error));
HALCYRA_RECORD(halcyra::note_fs::NoteFileResult, "NoteFileResult", field("success", &T::success),
               field("filePath", &T::filePath), field("error", &T::error));
HALCYRA_RECORD(halcyra::note_fs::NoteFolderResult, "NoteFolderResult",
               field("success", &T::success), field("folderPath", &T::folderPath),
               field("error", &T::error));
HALCYRA_RECORD(halcyra::note_fs::NoteRenameResult, "NoteRenameResult",
               field("success", &T::success), field("oldPath", &T::oldPath),
               field("newPath", &T::newPath), field("message", &T::message),
               field("error", &T::error));
HALCYRA_RECORD(halcyra::note_fs::NoteMoveCopyResult, "NoteMoveCopyResult",
               field("success", &T::success), field("sourcePath", &T::sourcePath),
               field("targetPath", &T::targetPath), field("fileName", &T::fileName),
               field("error", &T::error));
HALCYRA_RECORD(halcyra::note_fs::CustomFolderEntry, "CustomFolderEntry", field("name", &T::name),
               field("path", &T::path), field("isDirectory", &T::isDirectory),
               field("lastModified", &T::lastModified), field("size", &T::size),
               field("children", &T::children));
HALCYRA_RECORD(halcyra::note_fs::CustomFolderListResult, "CustomFolderListResult",
               field("success", &T::success), field("tree", &T::tree),
               field("folders", &T::folders), field("files", &T::files),
               field("error", &T::error));
