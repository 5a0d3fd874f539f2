#include <gtest/gtest.h>

#include <filesystem>

#include "features/rpa/package_files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/features/rpa/command_fixture.hpp"
#include "tests/support/test_support.hpp"
#include "util/files.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"

namespace halcyra::rpa {
namespace {

namespace fs = std::filesystem;
using halcyra::testing::TestApp;
using json::Json;

class PackageFiles : public testing::RpaCommandTest {
 protected:
  halcyra::testing::TempDir dir_;
};

TEST_F(PackageFiles, ReadWriteAndLimits) {
  std::string file = (dir_.path() / "flow.json").string();
  ASSERT_TRUE(app_.invoke("rpa_write_package_file", {{"path", "  " + file + " "}, {"body", "内容"}}).ok);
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
