// Paths in a command's arguments. A path holds no NUL: the system reads it cut at the NUL while
// the text goes on, so one step would work on one path and the next on another.
//
// A path argument is known by its type: declared `ipc::Path` where the command is bound
// (`ipc::reads<ipc::Path, ipc::Path>("from", "to")`, `std::optional<ipc::Path>`,
// `std::vector<ipc::Path>`), or read so by code that reads its own arguments
// (`call.args.get<ipc::Path>("path")`), whatever its key. Reading one refuses a NUL, before the
// command sees any of it: "invalid args `KEY` for command `NAME`: a path cannot contain a NUL
// character (\u0000)". The workflow's nodes read their path settings into the same type.
// `scripts/check-path-args` refuses a path read as a plain string.
//
// Members inside a record are known by their key's name (`names_a_path`): the argument
// holding, at any depth, a member whose key names a path with a string holding a NUL is refused
// with "`MEMBER`: " before the same cause (a record's "filePath"). Texts that are not paths (a
// file's content, a name) may hold a NUL.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::ipc {

inline constexpr std::string_view kNulInPathText = "a path cannot contain a NUL character (\\u0000)";

// Thrown when a text holding a NUL is made a Path; its text is kNulInPathText.
class PathError : public std::invalid_argument {
 public:
  PathError() : std::invalid_argument(std::string(kNulInPathText)) {}
};

// A text that names a file or folder: a string that cannot hold a NUL. It is a std::string in
// every other way, so a handler takes it as one; declared arguments are handed over as strings.
class Path : public std::string {
 public:
  Path() = default;
  // Throws PathError when text holds a NUL.
  explicit Path(std::string text) : std::string(std::move(text)) {
    if (find('\0') != npos) throw PathError();
  }
};

// Whether a member's key names a path or a file's name in a folder: "cwd", or a key ending (in
// any case) in "path", "paths", "dir", "dirs", "directory", "folder", "root", "filename",
// "foldername", "dirname" or "basename" ("filePath", "repoPath", "paths", "userDataDir",
// "workspaceRoot", "file_path", "folderName").
bool names_a_path(std::string_view key);

// The cause of the refusal of an argument holding `value`, or empty when the paths of its
// members hold no NUL: "`MEMBER`: " and kNulInPathText.
std::string nul_in_path_member_cause(const json::Json& value);

}  // namespace halcyra::ipc

namespace halcyra::json {

template <>
struct Decoder<ipc::Path> {
  static ipc::Path decode(const Json& value) {
    if (!value.is_string()) fail_invalid_type(value, "a string");
    try {
      return ipc::Path(value.get_ref<const std::string&>());
    } catch (const ipc::PathError& e) {
      DecodeError error(e.what());
      error.add_place(value);
      throw error;
    }
  }
};

template <>
struct Encoder<ipc::Path> {
  static Json encode(const ipc::Path& value) {
    return Json(static_cast<const std::string&>(value));
  }
};

}  // namespace halcyra::json
