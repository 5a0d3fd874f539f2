#include "features/log_file_reader/log_file_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "json/record.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error.hpp"

namespace halcyra::log_file_reader {
namespace {

// ---- log file facts -------------------------------------------------------------------

TEST(LogFileInfo, NameIsTheLastNormalComponent) {
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"/var/log/app.log", "app.log"},
      {"app.log", "app.log"},
      {"/var/log/app.log/", "app.log"},
      {"/var/log/app.log//", "app.log"},
      {"/var/log/app.log/.", "app.log"},
      {"logs//日志 2024.log", "日志 2024.log"},
      {"/var/log/..", "unknown"},
      {"/var/log/../", "unknown"},
      {"/", "unknown"},
      {"", "unknown"},
      {".", "unknown"},
      {"/var/log/bad\xff.log", "unknown"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(log_file_name(path), name) << path;
}

class LogFileInfoOnDisk : public ::testing::Test {
 protected:
  // A file of the given content whose modification time is set to the given instant.
  std::string make_file(const std::string& name, const std::string& content, std::int64_t seconds,
                        long nanoseconds) {
    std::filesystem::path path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path.string();
  }

  halcyra::testing::TempDir dir_;
};

TEST_F(LogFileInfoOnDisk, DescribesSizeAndUtcModificationTimeInMilliseconds) {
  // 2023-11-14T22:13:20.987654321Z: the fraction is cut to milliseconds, not rounded.
  std::string path = make_file("服务.log", "line one\n第二行\n", 1'700'000'000, 987'654'321);
  EXPECT_EQ(json::dump(json::encode(read_log_file_info(path))),
            R"({"path":")" + path +
                R"(","name":"服务.log","size":19,)"
                R"("modifiedTime":"2023-11-14T22:13:20.987Z","encoding":"utf8"})");
}

TEST_F(LogFileInfoOnDisk, MissingFileIsRejected) {
  try {
    read_log_file_info((dir_.path() / "absent.log").string());
    FAIL() << "no rejection";
  } catch (const util::Error& error) {
    EXPECT_STREQ(error.what(), "文件不存在");
  }
}

}  // namespace
}  // namespace halcyra::log_file_reader
