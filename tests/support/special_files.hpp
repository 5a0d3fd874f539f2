// Special files for the tests of a file operation that must refuse them: a named pipe and, where
// the system lets this user make one, a character device (the null device's numbers), each with
// the words a refusal names its kind by, and the check that the entry is still what was made.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace halcyra::testing {

struct SpecialFile {
  std::filesystem::path entry;
  std::string kind;  // "不是普通文件（命名管道）", "不是普通文件（字符设备）"
  mode_t type;       // S_IFIFO, S_IFCHR
};

// A pipe at `pipe` and, where mknod is allowed, a device at `device`; empty, with the test
// failed, when the pipe cannot be made.
inline std::vector<SpecialFile> make_pipe_and_device(const std::filesystem::path& pipe,
                                                     const std::filesystem::path& device) {
  if (::mkfifo(pipe.c_str(), 0600) != 0) {
    ADD_FAILURE() << "mkfifo " << pipe << ": " << std::strerror(errno);
    return {};
  }
  std::vector<SpecialFile> made = {{pipe, "不是普通文件（命名管道）", S_IFIFO}};
  if (::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
    made.push_back({device, "不是普通文件（字符设备）", S_IFCHR});
  return made;
}

// The entry is still there (links not followed) and of the type it was made as.
inline ::testing::AssertionResult kept_as_made(const SpecialFile& file) {
  struct stat st {};
  if (::lstat(file.entry.c_str(), &st) != 0)
    return ::testing::AssertionFailure() << file.entry << " is gone: " << std::strerror(errno);
  if ((st.st_mode & S_IFMT) != file.type)
    return ::testing::AssertionFailure() << file.entry << " was replaced";
  return ::testing::AssertionSuccess();
}

}  // namespace halcyra::testing
