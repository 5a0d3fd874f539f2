// Opening a user's file, whoever named it (a form, a node's setting, a name made from data): the
// path is taken as the system would read it, never cut at a NUL, and what it names is opened
// without waiting on it, so a named pipe nobody opens, a socket or a device never holds a
// command (nor the database lock a command may hold meanwhile).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "util/files.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::util {

// The text of a path refused for a NUL inside it: the system would read it cut there, so one
// step would work on "keep.txt" while another names "keep.txt\0x".
inline constexpr const char* kNulInPathText = "a path cannot contain a NUL character (\\u0000)";

// The path's text for a call into the system. Throws FileError EINVAL, kNulInPathText, when
// the text holds a NUL. Every function of util that hands a path to the system takes it so.
const char* system_path(const std::filesystem::path& path);

// A path that names something that is no regular file (a named pipe, a socket, a device):
// "不是普通文件（命名管道）", "（套接字）", "（字符设备）", "（块设备）". EINVAL as its number.
class NotRegularFileError : public FileError {
 public:
  explicit NotRegularFileError(mode_t mode);
};

// Whether what the mode describes is a named pipe, a socket or a device, which a user's file
// command refuses (a folder and a link are neither).
bool is_special_file(mode_t mode);

// Opens a user's file for reading, writing or appending (flags as open(2) takes them, O_CREAT's
// mode given) without waiting on it: O_NONBLOCK, so a named pipe without a peer never holds
// the open, then fstat: a folder fails with FileError EISDIR and anything else that is no
// regular file with NotRegularFileError, at once. O_NONBLOCK is cleared again on the regular
// file answered. O_CLOEXEC and O_NOCTTY are always added. Throws FileError.
UniqueFd open_regular_file(const std::filesystem::path& path, int flags, unsigned mode = 0666);
// The check of a file just opened with O_NONBLOCK, however it was opened (by path, beneath a
// held folder): a folder is FileError EISDIR, anything else that is no regular file
// NotRegularFileError; a regular file is answered with O_NONBLOCK cleared.
UniqueFd regular_file_opened(UniqueFd fd);

// Refuses, before any work, a path whose existing target (links followed) is no regular file:
// NotRegularFileError, or EISDIR for a folder; nothing at the path is no refusal. For a command
// that must not start work (a database row, a folder) for a file it will refuse to write.
void refuse_special_file(const std::filesystem::path& path);

// Throws ChangedSinceReadError unless the file at the name (a link there not followed) is the
// one seen, unchanged: what a replacement with ReplaceOptions::only_over checks just before
// its rename.
void check_still_the_file_read(const std::filesystem::path& target, const FileSeen& seen);

}  // namespace halcyra::util
