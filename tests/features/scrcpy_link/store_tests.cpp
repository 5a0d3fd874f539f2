// The device console's store: its exact file, damaged and unreadable files, ids, the checks
// of tasks, groups and devices, and the model key kept out of the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "features/scrcpy_link/console.hpp"
#include "features/scrcpy_link/reply.hpp"
#include "features/scrcpy_link/store.hpp"
#include "tests/support/core_support.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::scrcpy_link {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::FreshApp;

constexpr const char* kDefaultFile = R"({
  "groups": [],
  "devices": {},
  "tasks": [],
  "runs": [],
  "llm": {
    "enabled": false,
    "apiUrl": "",
    "apiKey": "",
    "model": ""
  },
  "follow": false,
  "nextTaskId": 1,
  "nextRunId": 1
})";

fs::path store_file(FreshApp& app) { return app.data_dir() / "scrcpy-link" / "store.json"; }

void put_store(FreshApp& app, const std::string& text) {
  fs::create_directories(store_file(app).parent_path());
  util::write_file(store_file(app), text);
}

template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const util::Error& e) {
    return e.what();
  }
  return "";
}

TaskInput task(std::string name, std::string code = "print(1)", std::string mode = "manual",
               std::string cron = "") {
  TaskInput t;
  t.name = std::move(name);
  t.code = std::move(code);
  t.runMode = std::move(mode);
  t.cronExpression = std::move(cron);
  return t;
}

TEST(LinkStore, FreshStateAndItsFile) {
  FreshApp app;
  auto state = link_console_state(app.app());
  EXPECT_EQ(json::dump(state),
            R"({"groups":[],"devices":{},"tasks":[],"runs":[],"llm":{"enabled":false,"apiUrl":"",)"
            R"("apiKey":"","model":""},"follow":false,"nextTaskId":1,"nextRunId":1,)"
            R"("http":{"running":false,"port":0,"token":""}})");
  EXPECT_EQ(util::read_file(store_file(app)), kDefaultFile);
}

TEST(LinkStore, FilesThatDoNotParseAreKeptAndReadAsDefault) {
  for (std::string damaged : {std::string("{bad"), std::string(R"({"nextTaskId":5.0})"),
                              std::string(R"({"follow":true,"follow":false})"),
                              std::string("\xEF\xBB\xBF{}"), std::string("{} {}")}) {
    FreshApp app;
    put_store(app, damaged);
    set_link_follow(app.app(), true);
    std::vector<fs::path> copies;
    for (auto& e : fs::directory_iterator(store_file(app).parent_path()))
      if (e.path().filename().string().starts_with("store.json.damaged-")) copies.push_back(e.path());
    ASSERT_EQ(copies.size(), 1u) << damaged;
    EXPECT_EQ(util::read_file(copies[0]), damaged);
    EXPECT_NE(util::read_file(store_file(app)).find(R"("follow": true)"), std::string::npos);
  }
  // Members it does not know are dropped; absent ones take their defaults.
  FreshApp app;
  put_store(app, R"({"extra":1,"nextTaskId":7})");
  EXPECT_EQ(save_link_task(app.app(), task("a")), 7);
  EXPECT_EQ(util::read_file(store_file(app)).find("extra"), std::string::npos);
}

TEST(LinkStore, UnreadableFileFailsAndStaysUnchanged) {
  FreshApp app;
  const std::string bytes = "{\"groups\":[],\"x\":\"\xFF\"}";
  put_store(app, bytes);
  EXPECT_TRUE(error_of([&] { set_link_follow(app.app(), true); }).starts_with("读取设备数据失败: "));
  EXPECT_EQ(util::read_file(store_file(app)), bytes);
}

TEST(LinkStore, PoisonedLockRefusesEveryCycle) {
  FreshApp app;
  {
    auto guard = LinkStoreLock::of(app.app()).lock.lock();
    guard.poison();
  }
  EXPECT_EQ(error_of([&] { link_console_state(app.app()); }), "写入设备数据失败。");
  EXPECT_FALSE(fs::exists(store_file(app)));
}

TEST(LinkTasks, ChecksAndTheirTexts) {
  struct Case {
    TaskInput input;
    const char* error;
  } cases[] = {
      {task(" \u3000", " "), "任务名称不能为空。"},
      {task("a", " \n"), "任务代码不能为空。"},
      {task("a", "x", "Manual"), "运行方式只能是手动或定时。"},
      {task("a", "x", "scheduled", "*/5 * * *"), "cron 必须是 5 段：分 时 日 月 周。"},
      {task("a", "x", "scheduled", "*/0 * * * *"), "cron 步长不能为 0。"},
      {task("a", "x", "scheduled", "*/x * * * *"), "cron 步长不合法: */x"},
      {task("a", "x", "scheduled", "1,,2 * * * *"), "cron 不合法: "},
      {task("a", "x", "scheduled", "* 24 * * *"), "cron 超出范围: 24"},
      {task("a", "x", "scheduled", "* * 0 * *"), "cron 超出范围: 0"},
      {task("a", "x", "scheduled", "* * * * 5-3"), "cron 超出范围: 5-3"},
      {task("a", "x", "scheduled", "a * * * *"), "cron 不合法: a"},
  };
  for (const auto& c : cases) {
    FreshApp app;
    EXPECT_EQ(error_of([&] { save_link_task(app.app(), c.input); }), c.error)
        << c.input.cronExpression;
    EXPECT_FALSE(fs::exists(store_file(app)));
  }
  FreshApp app;
  EXPECT_EQ(save_link_task(app.app(), task("a", "x", "scheduled", " */5\u3000* * 1-12/2 +0 ")), 1);
  EXPECT_EQ(save_link_task(app.app(), task("m", "x", "manual", " not cron ")), 2);
  auto stored = json::parse(util::read_file(store_file(app)))["tasks"];
  EXPECT_EQ(stored[0]["cronExpression"], "*/5\u3000* * 1-12/2 +0");
  EXPECT_EQ(stored[1]["cronExpression"], "not cron");
  EXPECT_TRUE(link_cron_field_check("1-10/3", 7, 0, 59));
  EXPECT_FALSE(link_cron_field_check("1-10/3", 8, 0, 59));
}

TEST(LinkTasks, IdsAreNeverReusedAndRunsGoWithTheirTask) {
  FreshApp app;
  auto first = task("  one  ", "  code  ");
  first.description = " d ";
  EXPECT_EQ(save_link_task(app.app(), first), 1);
  EXPECT_EQ(save_link_task(app.app(), task("two")), 2);
  record_link_run(app.app(), RunRecord{0, 1, "A", "success", "", "", ""});
  record_link_run(app.app(), RunRecord{0, 2, "B", "fail", "", "", ""});
  delete_link_task(app.app(), 2);
  EXPECT_EQ(save_link_task(app.app(), task("three")), 3);

  const auto before = util::read_file(store_file(app));
  EXPECT_EQ(error_of([&] { delete_link_task(app.app(), 2); }), "任务不存在。");
  auto edit = task("x");
  edit.id = 9;
  EXPECT_EQ(error_of([&] { save_link_task(app.app(), edit); }), "任务不存在。");
  EXPECT_EQ(util::read_file(store_file(app)), before);

  auto store = json::parse(before);
  ASSERT_EQ(store["tasks"].size(), 2u);
  EXPECT_EQ(store["tasks"][0]["name"], "one");
  EXPECT_EQ(store["tasks"][0]["description"], "d");
  EXPECT_EQ(store["tasks"][0]["code"], "  code  ");
  EXPECT_EQ(store["tasks"][0]["language"], "python");
  EXPECT_EQ(store["tasks"][0]["createdAt"], store["tasks"][0]["updatedAt"]);
  EXPECT_TRUE(std::regex_match(store["tasks"][0]["createdAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?[+-]\d\d:\d\d)")));
  ASSERT_EQ(store["runs"].size(), 1u);
  EXPECT_EQ(store["runs"][0]["taskId"], 1);
  EXPECT_EQ(store["nextRunId"], 3);
}

TEST(LinkTasks, RunLimitKeepsTheNewest) {
  FreshApp app;
  for (int i = 0; i < 201; ++i) record_link_run(app.app(), RunRecord{0, 1, "A", "success", "", "", ""});
  auto runs = json::parse(util::read_file(store_file(app)))["runs"];
  ASSERT_EQ(runs.size(), 200u);
  EXPECT_EQ(runs.front()["id"], 2);
  EXPECT_EQ(runs.back()["id"], 201);
}

TEST(LinkDevicesAndGroups, RecordsGroupsAndTheirChecks) {
  FreshApp app;
  EXPECT_EQ(error_of([&] { save_link_device(app.app(), " \u3000 ", "n", {}); }), "先选择设备。");
  save_link_device(app.app(), "  SER1 ", "  My  phone ", json::decode<DeviceSetting>(Json::object()));
  DeviceSetting only;
  only.autoMirror = "1";
  save_link_device(app.app(), "SER2", "", only);
  EXPECT_THROW(json::decode<DeviceSetting>(Json{{"maxFps", 60}}), std::exception);

  EXPECT_EQ(error_of([&] {
              save_link_groups(app.app(), {Group{"", "a", {}}, Group{"", "\u3000", {}}});
            }),
            "分组名称不能为空。");
  save_link_groups(app.app(), {Group{"", " g ", {"SER1", "SER1"}}, Group{" x ", "h", {}}});

  auto store = json::parse(util::read_file(store_file(app)));
  EXPECT_EQ(json::dump(store["devices"]["SER1"]),
            R"({"name":"My  phone","setting":{"autoMirror":"","dimWhenMirror":"","mirrorSound":"",)"
            R"("videoBitRate":"","maxFps":"","previewImage":"yes","appPackage":"","appDisplaySize":"",)"
            R"("appDisplayDpi":""},"previewPath":""})");
  EXPECT_EQ(store["devices"]["SER2"]["setting"]["previewImage"], "yes");
  EXPECT_EQ(store["devices"]["SER2"]["setting"]["autoMirror"], "1");
  ASSERT_EQ(store["groups"].size(), 2u);
  const auto id = store["groups"][0]["id"].get<std::string>();
  EXPECT_TRUE(std::regex_match(id, std::regex("group_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
  EXPECT_NE(new_group_id(), new_group_id());
  EXPECT_EQ(store["groups"][0]["name"], "g");
  EXPECT_EQ(json::dump(store["groups"][0]["deviceIds"]), R"(["SER1","SER1"])");
  EXPECT_EQ(store["groups"][1]["id"], " x ");
}

TEST(LinkModel, KeyNeverInTheStoreFile) {
  FreshApp app;
  save_link_llm(app.app(), LlmInput{true, " https://m.example/v1 ", " sk-secret-1 ", " m1 "});
  const auto text = util::read_file(store_file(app));
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  EXPECT_NE(text.find(R"("apiUrl": "https://m.example/v1")"), std::string::npos);
  auto llm = load_link_llm(app.app());
  EXPECT_EQ(llm.apiKey, "sk-secret-1");
  EXPECT_EQ(llm.model, "m1");
  // Another cycle keeps the key; a file that still holds one in clear gives it up.
  set_link_follow(app.app(), true);
  EXPECT_EQ(load_link_llm(app.app()).apiKey, "sk-secret-1");
  put_store(app, R"({"llm":{"enabled":true,"apiUrl":"u","apiKey":"sk-clear","model":"m"}})");
  EXPECT_EQ(load_link_llm(app.app()).apiKey, "sk-clear");
  EXPECT_EQ(util::read_file(store_file(app)).find("sk-clear"), std::string::npos);
  EXPECT_EQ(load_link_llm(app.app()).apiKey, "sk-clear");
}

TEST(LinkReplyShape, EveryKeyAlwaysWritten) {
  EXPECT_EQ(json::dump(json::encode(link_error_reply("x"))),
            R"({"success":false,"message":null,"error":"x","output":null,"data":null})");
  EXPECT_EQ(json::dump(json::encode(link_ok_reply("ok"))),
            R"({"success":true,"message":"ok","error":null,"output":null,"data":null})");
  FreshApp app;
  auto failed = run_link_blocking(app.app(), []() -> LinkReply { throw std::runtime_error("boom"); });
  EXPECT_EQ(failed["success"], false);
  EXPECT_FALSE(failed["error"].get<std::string>().empty());
}

}  // namespace
}  // namespace halcyra::scrcpy_link
