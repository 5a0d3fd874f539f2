#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "features/cleanup/commands.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/cleanup/disk_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/stub_dialog.hpp"
#include "tests/support/test_support.hpp"
#include "util/files.hpp"

namespace halcyra::cleanup {
namespace {

namespace fs = std::filesystem;
using halcyra::testing::TestApp;
using json::Json;
using testing::canonical_text;
using testing::write_bytes;

// A project folder with sources, a reinstallable node_modules and a small file, scanned with
// apparent sizes; HOME lies outside it.
class CleanupCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = canonical_text(dir_.path()) + "/scan";
    write_bytes(root_ + "/app/node_modules/lib/index.js", 3000);
    write_bytes(root_ + "/app/package.json", 100);
    write_bytes(root_ + "/app/src/main.c", 500);
    write_bytes(root_ + "/notes.txt", 10);
    fs::create_directories(canonical_text(dir_.path()) + "/home/me");
    ::setenv("HOME", (canonical_text(dir_.path()) + "/home/me").c_str(), 1);
  }

  Json scan(const std::string& root) {
    auto started = app_.invoke("cleanup_start_scan",
                               {{"request", {{"root", root}, {"apparentSize", true}, {"includeHidden", false}}}});
    EXPECT_TRUE(started.ok) << started.error;
    for (int i = 0; i < 500; ++i) {
      auto status = app_.invoke("cleanup_status");
      if (status.value["finished"].get<bool>()) return status.value;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "scan did not finish";
    return Json();
  }

  std::string error_of(const std::string& command, const Json& args = Json::object()) {
    auto result = app_.invoke(command, args);
    EXPECT_FALSE(result.ok) << command;
    return result.error;
  }

  halcyra::testing::TempDir dir_;
  TestApp app_{false};
  std::string root_;
};

TEST_F(CleanupCommands, StatusBeforeAndAfterAScan) {
  Json before = app_.invoke("cleanup_status").value;
  EXPECT_EQ(before["generation"], 0);
  EXPECT_EQ(before["root"], canonical_text(dir_.path()) + "/home/me");
  EXPECT_EQ(before["includeHidden"], true);
  EXPECT_EQ(app_.invoke("cleanup_cancel_scan").dump(), json::dump(before));
  EXPECT_EQ(error_of("cleanup_list", {{"path", ""}, {"needle", ""}}), "还没有扫描结果");
  EXPECT_EQ(error_of("cleanup_start_scan", {{"request", {{"root", "  "}, {"apparentSize", true}, {"includeHidden", true}}}}),
            "请选择要扫描的目录");
  EXPECT_EQ(error_of("cleanup_start_scan", {{"request", {{"root", root_ + "/notes.txt"}, {"apparentSize", true}, {"includeHidden", true}}}}),
            "扫描目标不是目录");

  // The root is the folder as given: "scan " is another folder than "scan" (none here).
  for (const std::string& twin : {root_ + " ", " " + root_, root_ + "\n", root_ + "\t"})
    EXPECT_EQ(error_of("cleanup_start_scan",
                       {{"request", {{"root", twin}, {"apparentSize", true}, {"includeHidden", true}}}}),
              "扫描目标不是目录")
        << twin;
  Json status = scan(root_);
  EXPECT_EQ(status["generation"], 1);
  EXPECT_EQ(status["ready"], true);
  EXPECT_EQ(status["files"], 4);
  EXPECT_EQ(status["dirs"], 4);
  EXPECT_EQ(status["root"], root_);
  EXPECT_EQ(status["message"], "");
  EXPECT_TRUE(app_.events().wait_for("cleanup:progress"));
  EXPECT_EQ(app_.invoke("cleanup_default_root").value, root_);
}

TEST_F(CleanupCommands, ListingEntriesCategoriesAndTiles) {
  scan(root_);
  auto listed = app_.invoke("cleanup_list", {{"path", root_ + "/app"}, {"needle", ""}});
  ASSERT_TRUE(listed.ok) << listed.error;
  const Json& entries = listed.value["entries"];
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[0]["name"], "node_modules");
  EXPECT_EQ(entries[0]["category"], "cache");
  EXPECT_EQ(entries[0]["reclaim"], "reinstallable");
  EXPECT_EQ(entries[0]["path"], root_ + "/app/node_modules");
  bool small_files_row = false;
  for (const auto& e : entries) small_files_row = small_files_row || e["name"] == "小文件合计";
  EXPECT_TRUE(small_files_row);  // the folder entry's own size
  EXPECT_EQ(listed.value["parent"], root_);
  EXPECT_EQ(listed.value["crumbs"].size(), 2u);
  EXPECT_EQ(listed.value["above"].back()["path"], root_);
  bool rest_tile = false;
  for (const auto& t : listed.value["tiles"]) rest_tile = rest_tile || t["name"] == "其余文件";
  EXPECT_TRUE(rest_tile);

  auto searched = app_.invoke("cleanup_list", {{"path", ""}, {"needle", " INDEX "}});
  ASSERT_EQ(searched.value["entries"].size(), 1u);
  EXPECT_EQ(searched.value["filtered"], true);
  EXPECT_EQ(searched.value["parent"], nullptr);
  EXPECT_EQ(error_of("cleanup_list", {{"path", root_ + "/notes.txt"}, {"needle", ""}}), "只能打开目录");
  EXPECT_EQ(error_of("cleanup_list", {{"path", "/elsewhere"}, {"needle", ""}}), "这个路径不在本次扫描里");
  EXPECT_EQ(app_.invoke("cleanup_entry", {{"path", "/elsewhere"}}).value, nullptr);
  EXPECT_EQ(app_.invoke("cleanup_entry", {{"path", root_ + "/app/"}}).value["name"], "app");
  auto siblings = app_.invoke("cleanup_siblings", {{"path", root_}});  // read from disk
  ASSERT_TRUE(siblings.ok) << siblings.error;
  EXPECT_EQ(siblings.value[0]["isDir"], true);
}

TEST_F(CleanupCommands, MarksPlanAndPermanentRemoval) {
  scan(root_);
  // The scan root can be marked, but the plan refuses it; marks below a marked folder cannot.
  EXPECT_EQ(app_.invoke("cleanup_toggle_mark", {{"path", root_}}).value, nullptr);
  EXPECT_EQ(error_of("cleanup_toggle_mark", {{"path", root_ + "/app/node_modules/lib"}}),
            "已经标在上级「scan」上，先取消那一条");
  Json root_plan = app_.invoke("cleanup_plan").value;
  EXPECT_EQ(root_plan["targets"].size(), 0u);
  ASSERT_EQ(root_plan["blocked"].size(), 1u);
  EXPECT_EQ(root_plan["blocked"][0]["reason"], "不能删除本次扫描的根目录");
  EXPECT_TRUE(app_.invoke("cleanup_toggle_mark", {{"path", root_}}).ok);  // unmarked again

  EXPECT_TRUE(app_.invoke("cleanup_toggle_mark", {{"path", root_ + "/app/node_modules/lib"}}).ok);
  // A path is taken as given: with blanks around it, it names no entry of the scan.
  EXPECT_EQ(error_of("cleanup_toggle_mark", {{"path", " " + root_ + "/app/node_modules/ "}}),
            "这个路径不在本次扫描里");
  EXPECT_TRUE(app_.invoke("cleanup_toggle_mark", {{"path", root_ + "/app/node_modules/"}}).ok);
  EXPECT_EQ(error_of("cleanup_toggle_mark", {{"path", "  "}}), "这一行不能标记");
  EXPECT_EQ(error_of("cleanup_toggle_mark", {{"path", "/elsewhere"}}), "这个路径不在本次扫描里");
  EXPECT_TRUE(app_.invoke("cleanup_toggle_mark", {{"path", root_ + "/notes.txt"}}).ok);
  fs::remove(root_ + "/notes.txt");  // gone since the scan: the guard cannot read it

  Json plan = app_.invoke("cleanup_plan").value;
  ASSERT_EQ(plan["targets"].size(), 1u);
  EXPECT_EQ(plan["targets"][0]["path"], root_ + "/app/node_modules");
  EXPECT_EQ(plan["reclaim"], app_.invoke("cleanup_entry", {{"path", root_ + "/app/node_modules"}}).value["bytes"]);
  ASSERT_EQ(plan["blocked"].size(), 1u);
  EXPECT_EQ(plan["blocked"][0]["reason"], "读不到这个路径: No such file or directory (os error 2)");
  Json space = app_.invoke("cleanup_space").value;
  EXPECT_EQ(space["marked"], plan["reclaim"]);

  EXPECT_EQ(error_of("cleanup_remove", {{"mode", "permanent"}, {"confirmed", false}}), "永久删除需要先确认");
  EXPECT_EQ(error_of("cleanup_remove", {{"mode", "TRASH"}, {"confirmed", true}}), "未知的清理方式");
  EXPECT_TRUE(fs::exists(root_ + "/app/node_modules"));
  auto removed = app_.invoke("cleanup_remove", {{"mode", "permanent"}, {"confirmed", true}});
  ASSERT_TRUE(removed.ok) << removed.error;
  EXPECT_EQ(removed.value["removed"], Json::array({root_ + "/app/node_modules"}));
  EXPECT_EQ(removed.value["failed"][0]["path"], root_ + "/notes.txt");
  EXPECT_FALSE(fs::exists(root_ + "/app/node_modules"));
  EXPECT_TRUE(fs::exists(root_ + "/app/package.json"));
  Json exported = app_.invoke("cleanup_export").value;
  EXPECT_EQ(exported["list"], root_ + "/notes.txt");  // the blocked mark stays
  EXPECT_TRUE(app_.invoke("cleanup_clear_marks").ok);
  EXPECT_EQ(error_of("cleanup_export"), "没有可导出的标记");
}

// Hard links inside one marked folder and across two: the plan's reclaim and the space
// summary's marked are the bytes removing the marks frees, each inode once.
TEST_F(CleanupCommands, ReclaimAndSpaceWithHardLinks) {
  struct Case {
    const char* name;
    std::vector<std::string> marks;
  } cases[] = {{"across two folders", {"A", "B"}}, {"inside one folder", {"C"}}};
  std::string links = root_ + "/links";
  write_bytes(links + "/A/f", 50000);
  write_bytes(links + "/B/g", 10000);
  fs::create_hard_link(links + "/A/f", links + "/B/f-link");
  write_bytes(links + "/C/f", 50000);
  fs::create_hard_link(links + "/C/f", links + "/C/f-link");
  scan(links);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(app_.invoke("cleanup_clear_marks").ok);
    std::vector<std::string> paths;
    for (const auto& name : c.marks) {
      paths.push_back(links + "/" + name);
      ASSERT_TRUE(app_.invoke("cleanup_toggle_mark", {{"path", paths.back()}}).ok);
    }
    std::uint64_t freed = testing::freed_bytes(paths, true);
    Json plan = app_.invoke("cleanup_plan").value;
    EXPECT_EQ(plan["reclaim"].get<std::uint64_t>(), freed);
    Json space = app_.invoke("cleanup_space").value;
    EXPECT_EQ(space["marked"].get<std::uint64_t>(), freed);
    std::uint64_t total = space["total"].get<std::uint64_t>();
    std::uint64_t free = space["free"].get<std::uint64_t>();
    EXPECT_EQ(space["projectedFree"].get<std::uint64_t>(), std::min(total, free + freed));
  }
}

TEST_F(CleanupCommands, TrashRemovalAndSavedList) {
  scan(root_);
  std::string base = canonical_text(dir_.path());
  ::setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
  EXPECT_TRUE(app_.invoke("cleanup_toggle_mark", {{"path", root_ + "/app/src"}}).ok);

  // A stand-in for the save dialog answers the chosen file, then a cancel.
  halcyra::testing::StandInDisplay display;
  fs::create_directories(base + "/bin");
  std::ofstream(base + "/bin/zenity") << "#!/bin/sh\n[ -f " << base << "/cancel ] && exit 1\necho " << base << "/list.txt\n";
  fs::permissions(base + "/bin/zenity", fs::perms::owner_all);
  std::string path = std::getenv("PATH");
  ::setenv("PATH", (base + "/bin:" + path).c_str(), 1);
  EXPECT_EQ(app_.invoke("cleanup_save_export").value, nullptr);
  EXPECT_EQ(util::read_file(base + "/list.txt"), root_ + "/app/src");
  std::ofstream(base + "/cancel");
  fs::remove(base + "/list.txt");
  EXPECT_EQ(app_.invoke("cleanup_save_export").value, nullptr);
  EXPECT_FALSE(fs::exists(base + "/list.txt"));
  ::setenv("PATH", path.c_str(), 1);

  auto removed = app_.invoke("cleanup_remove", {{"mode", "trash"}, {"confirmed", false}});
  ASSERT_TRUE(removed.ok) << removed.error;
  EXPECT_EQ(removed.value["removed"], Json::array({root_ + "/app/src"}));
  EXPECT_TRUE(fs::exists(base + "/data/Trash/files/src/main.c"));
  EXPECT_TRUE(fs::exists(base + "/data/Trash/info/src.trashinfo"));
  EXPECT_EQ(error_of("cleanup_export"), "没有可导出的标记");  // the removed mark is gone
  ::unsetenv("XDG_DATA_HOME");
}

TEST_F(CleanupCommands, RescanRefreshesAndDropsMarks) {
  scan(root_);
  EXPECT_TRUE(app_.invoke("cleanup_toggle_mark", {{"path", root_ + "/app/src"}}).ok);
  EXPECT_TRUE(app_.invoke("cleanup_toggle_mark", {{"path", root_ + "/notes.txt"}}).ok);
  std::uint64_t before = app_.invoke("cleanup_plan").value["targets"][0]["bytes"].get<std::uint64_t>();
  fs::remove(root_ + "/notes.txt");
  write_bytes(root_ + "/app/src/more.c", 7000);
  Json status = scan(root_);
  EXPECT_EQ(status["generation"], 2);
  Json plan = app_.invoke("cleanup_plan").value;
  ASSERT_EQ(plan["targets"].size(), 1u);
  EXPECT_EQ(plan["targets"][0]["path"], root_ + "/app/src");
  EXPECT_EQ(plan["targets"][0]["bytes"], app_.invoke("cleanup_entry", {{"path", root_ + "/app/src"}}).value["bytes"]);
  EXPECT_GE(plan["targets"][0]["bytes"].get<std::uint64_t>(), before + 7000);
}

// pkexec gives the elevated instance a fresh environment: it is told its data folder, where
// the scan to resume waits.
TEST_F(CleanupCommands, TheElevatedRestartNamesTheDataFolder) {
  const std::string bin = canonical_text(dir_.path()) + "/elevate";
  fs::create_directories(bin);
  const std::string seen = bin + "/args";
  util::write_file(bin + "/pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + seen + "'\n");
  fs::permissions(bin + "/pkexec", fs::perms::owner_all);
  const fs::path data = dir_.path() / "data folder";
  auto ran = platform::run_capture(elevated_restart_argv(bin + "/pkexec", "/opt/ferrowind", data));
  EXPECT_EQ(ran.exit_code, 0) << ran.stderr_text;
  EXPECT_EQ(util::read_file(seen), "/opt/ferrowind\n--data-dir\n" + data.string() + "\n");
}

TEST_F(CleanupCommands, ResumeAccessAndFixedAnswers) {
  EXPECT_EQ(app_.invoke("cleanup_take_resume").value, nullptr);
  ::setenv("PATH", dir_.path().c_str(), 1);  // no elevation helper to be found
  EXPECT_EQ(error_of("cleanup_restart_admin", {{"request", {{"root", "/data"}, {"threads", 8}, {"apparentSize", false}, {"includeHidden", false}}}}),
            "无法请求管理员权限: pkexec was not found on PATH");
  ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
  EXPECT_EQ(util::read_file(app_.data_dir() / "cleanup-resume.json"),
            R"({"root":"/data","apparentSize":false,"includeHidden":false,"threads":8,"followLinks":false,"crossVolume":false})");
  EXPECT_EQ(app_.invoke("cleanup_take_resume").value["threads"], 8);
  EXPECT_EQ(app_.invoke("cleanup_take_resume").value, nullptr);
  // A request that cannot be read is no resume, and is kept aside rather than lost.
  util::write_file(app_.data_dir() / "cleanup-resume.json", R"({"root":)");
  EXPECT_EQ(app_.invoke("cleanup_take_resume").value, nullptr);
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(app_.data_dir()))
    if (entry.path().filename().string().starts_with("cleanup-resume.json.damaged-"))
      kept.push_back(util::read_file(entry.path()));
  EXPECT_EQ(kept, std::vector<std::string>{R"({"root":)"});
  EXPECT_EQ(app_.invoke("cleanup_take_resume").value, nullptr);

  Json access = app_.invoke("cleanup_access").value;
  EXPECT_EQ(access["fullDisk"], nullptr);
  EXPECT_TRUE(access["admin"].is_boolean());
  EXPECT_EQ(access["fileTable"], false);
  EXPECT_EQ(error_of("cleanup_open_privacy"), "只有 macOS 需要完全磁盘访问");
  EXPECT_EQ(app_.invoke("cleanup_disk_root").value, "/");
  EXPECT_TRUE(app_.invoke("cleanup_volumes").value.is_array());
  ::setenv("HOME", "", 1);
  EXPECT_EQ(error_of("cleanup_home_dir"), "找不到用户主目录");
}

TEST_F(CleanupCommands, CancelledScanPublishesNoTree) {
  for (int i = 0; i < 300; ++i) write_bytes(root_ + "/many/d" + std::to_string(i) + "/f", 1);
  app_.invoke("cleanup_start_scan", {{"request", {{"root", root_}, {"apparentSize", true}, {"includeHidden", true}, {"threads", 1}}}});
  Json second = app_.invoke("cleanup_start_scan", {{"request", {{"root", root_}, {"apparentSize", true}, {"includeHidden", true}}}}).value;
  EXPECT_EQ(second["generation"], 2);
  app_.invoke("cleanup_cancel_scan");
  Json status;
  for (int i = 0; i < 500; ++i) {
    status = app_.invoke("cleanup_status").value;
    if (status["finished"].get<bool>()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status["generation"], 2);
  if (status["cancelled"].get<bool>()) {  // a fast machine may finish before the cancel lands
    EXPECT_EQ(status["message"], "已取消扫描");
    EXPECT_EQ(status["ready"], false);
    EXPECT_EQ(error_of("cleanup_insights"), "还没有扫描结果");
  }
}

}  // namespace
}  // namespace halcyra::cleanup
