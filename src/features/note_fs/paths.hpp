// The checks every note file operation makes on the paths it is given: the note path check
// (trimmed, not empty, no parent-directory component) and the containment check (the path
// resolves inside a registered note folder).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace halcyra::note_fs {

inline constexpr const char* kEmptyPath = "路径不能为空";
inline constexpr const char* kParentReference = "不安全的路径: 包含父目录引用";
inline constexpr const char* kOutsideNoteFolder = "路径不在笔记文件夹内";
inline constexpr const char* kNotAFile = "指定路径不是文件";
inline constexpr const char* kNotAFolder = "指定路径不是文件夹";

// The path as given (never trimmed: "a.md " is another file than "a.md"), or the failure text. Both "/" and "\" separate components (only "\" after
// the prefix "\\?\"); a component that is exactly ".." fails.
struct PathCheck {
  std::optional<std::string> path;
  std::string error;
  explicit operator bool() const { return path.has_value(); }
};
PathCheck check_note_path(std::string_view text);

// Where the containment check may find a path.
enum class Scope { NoteFolders, NoteFoldersOrProjects };

// The registered folder (resolved through links) that holds path, or none. follow_final: an
// existing path that is a link must lead inside too (reads and writes go through it; a
// deletion removes the link itself). Registered folders are the notes rows with a non-empty
// note_path; with NoteFoldersOrProjects also every project's project_path.
std::optional<std::filesystem::path> containing_root(const std::string& path, bool follow_final,
                                                     Scope scope = Scope::NoteFolders);

// The path with its existing folders resolved through links and its last name kept as given,
// as the containment check saw it.
std::filesystem::path resolved_location(const std::string& path);

}  // namespace halcyra::note_fs
