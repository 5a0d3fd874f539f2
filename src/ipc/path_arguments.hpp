// Paths in a command's arguments. A path holds no NUL: the system reads it cut at the NUL while
// the text goes on, so one step would work on one path and the next on another. The argument
// reader (Args::get) refuses, before the command sees any of it, an argument whose key names a
// path when one of its strings holds a NUL, and any argument holding, at any depth, a member
// whose key names a path with such a string (a record's "filePath"): "invalid args `KEY` for
// command `NAME`: a path cannot contain a NUL character (\u0000)" ("`MEMBER`: " before the cause
// for a member inside the argument). Texts that are not paths (a file's content, a name) may
// hold a NUL.
#pragma once

#include <string>
#include <string_view>

#include "json/json.hpp"

namespace halcyra::ipc {

// Whether an argument's or member's key names a path or a file's name in a folder: "cwd", or a
// key ending (in any case) in "path", "paths", "dir", "dirs", "directory", "folder", "root",
// "filename", "foldername", "dirname" or "basename" ("filePath", "repoPath", "paths",
// "userDataDir", "workspaceRoot", "file_path", "folderName"). A new path argument is named so.
bool names_a_path(std::string_view key);

inline constexpr std::string_view kNulInPathText = "a path cannot contain a NUL character (\\u0000)";

// The cause of the refusal of the argument `key` holding `value`, or empty when its paths
// hold no NUL.
std::string nul_in_path_cause(std::string_view key, const json::Json& value);

}  // namespace halcyra::ipc
