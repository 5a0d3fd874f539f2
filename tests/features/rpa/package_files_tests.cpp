#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "features/rpa/package_files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/special_files.hpp"
#include "tests/features/rpa/command_fixture.hpp"
#include "tests/support/test_support.hpp"
#include "util/files.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"

namespace halcyra::rpa {
namespace {

namespace fs = std::filesystem;
using halcyra::testing::kept_as_made;
using halcyra::testing::make_pipe_and_device;
using halcyra::testing::SpecialFile;
using halcyra::testing::TestApp;
using json::Json;

class PackageFiles : public testing::RpaCommandTest {
 protected:
  halcyra::testing::TempDir dir_;
};

TEST_F(PackageFiles, ReadWriteAndLimits) {
  std::string file = (dir_.path() / "flow.json").string();
  ASSERT_TRUE(app_.invoke("rpa_write_package_file", {{"path", file}, {"body", "内容"}}).ok);
  auto read = app_.invoke("rpa_read_package_file", {{"path", file}});
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.value, "内容");

  EXPECT_EQ(error_of("rpa_read_package_file", {{"path", "  "}}), "流程文件路径为空");
  EXPECT_EQ(error_of("rpa_read_package_file", {{"path", "flow.json"}}), "流程文件路径必须是绝对路径");
  EXPECT_EQ(error_of("rpa_write_package_file", {{"path", ""}, {"body", std::string(kMaxPackageBytes + 1, 'x')}}),
            "流程文件超过 32MB");
  EXPECT_EQ(error_of("rpa_write_package_file", {{"path", (dir_.path() / "none" / "f.json").string()}, {"body", ""}}),
            "保存目录不存在");

  util::write_file(file, std::string(kMaxPackageBytes, 'a'));
  EXPECT_TRUE(app_.invoke("rpa_read_package_file", {{"path", file}}).ok);
  util::write_file(file, std::string(kMaxPackageBytes + 1, 'a'));
  EXPECT_EQ(error_of("rpa_read_package_file", {{"path", file}}), "流程文件超过 32MB");
  EXPECT_EQ(error_of("rpa_read_package_file", {{"path", (dir_.path() / "missing").string()}}).rfind("流程文件读取失败：", 0), 0u);
}

// The package file is the one named: "t.txt " is another file than "t.txt", so writing and
// reading the one leave the other as it was; a blank before the path leaves it no absolute one.
TEST_F(PackageFiles, TheFileIsTakenAsNamedAndItsBlankLessTwinIsNeverTouched) {
  struct Twin {
    std::string plain, given;
  };
  const Twin twins[] = {{"t.txt", "t.txt "}, {"t.txt", "t.txt\n"}, {"d/t.txt", "d /t.txt"}};
  for (const auto& tw : twins) {
    SCOPED_TRACE("[" + tw.given + "]");
    const fs::path plain = dir_.path() / tw.plain, given = dir_.path() / tw.given;
    fs::create_directories(plain.parent_path());
    fs::create_directories(given.parent_path());
    util::write_file(plain, "plain");
    fs::remove(given);
    auto written = app_.invoke("rpa_write_package_file", {{"path", given.string()}, {"body", "mine"}});
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_EQ(util::read_file(given), "mine");
    EXPECT_EQ(util::read_file(plain), "plain");
    auto read = app_.invoke("rpa_read_package_file", {{"path", given.string()}});
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.value, "mine");
  }
  EXPECT_EQ(error_of("rpa_write_package_file",
                     {{"path", " " + (dir_.path() / "t.txt").string()}, {"body", "x"}}),
            "流程文件路径必须是绝对路径");
  EXPECT_EQ(util::read_file(dir_.path() / "t.txt"), "plain");
}

// A named pipe or a device at the name is refused, said as what it is, and stays as it was.
TEST_F(PackageFiles, APipeOrADeviceIsRefusedAndKept) {
  const fs::path pipe = dir_.path() / "p.json", device = dir_.path() / "n.json";
  const std::vector<SpecialFile> cases = make_pipe_and_device(pipe, device);
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.string());
    EXPECT_EQ(error_of("rpa_write_package_file", {{"path", c.entry.string()}, {"body", "x"}}),
              "流程文件写入失败：" + c.kind);
    ASSERT_TRUE(kept_as_made(c));
  }
}

TEST_F(PackageFiles, TestTriggerEmitsTheTrimmedId) {
  EXPECT_EQ(error_of("rpa_test_trigger", {{"workflowId", "  "}}), "工作流编号为空");
  EXPECT_EQ(error_of("rpa_test_trigger", {{"workflowId", "wf-000001"}}), "工作流不存在");
  ASSERT_TRUE(app_.invoke("rpa_save_workflow", {{"workflow", json::encode(testing::linear_workflow())}}).ok);
  ASSERT_TRUE(app_.invoke("rpa_test_trigger", {{"workflowId", " wf-000001 "}}).ok);
  auto event = app_.events().wait_for("rpa:file-trigger");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, "\"wf-000001\"");
}

}  // namespace
}  // namespace halcyra::rpa
