// Task runs through a real python3 with the "la" package: the device choice, the environment
// table, the exit and time-limit outcomes, the stored run records, and the scheduler's choice
// of due tasks; also a run requested over the HTTP API.
#include <gtest/gtest.h>

#include "features/scrcpy_link/console.hpp"
#include "features/scrcpy_link/http_api.hpp"
#include "features/scrcpy_link/store.hpp"
#include "features/scrcpy_link/tasks.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/scrcpy_link/support/link_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error.hpp"

namespace halcyra::scrcpy_link {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing_support::LinkFixture;

class LinkTasks : public LinkFixture {
 protected:
  std::int64_t save(const std::string& code, std::vector<std::string> devices = {}, bool all = false,
                    const std::string& mode = "manual", const std::string& cron = "") {
    auto r = reply("scrcpy_link_task_save", {{"task",
                                              {{"name", "T"}, {"description", ""}, {"code", code}, {"runMode", mode},
                                               {"cronExpression", cron}, {"deviceIds", devices}, {"runOnAllDevices", all}}}});
    EXPECT_EQ(r["success"], true) << r.dump();
    return r["data"]["id"].get<std::int64_t>();
  }
  Json run(std::int64_t id, const Json& device = nullptr) {
    Json args{{"id", id}};
    if (!device.is_null()) args["deviceId"] = device;
    return reply("scrcpy_link_task_run", args);
  }
  std::vector<RunRecord> runs() {
    return with_link_store(app_.app(), [](Store& s) { return s.runs; });
  }
};

constexpr const char* kPrintEnvironment = R"(import json, os
names = ["PYTHONUNBUFFERED", "PYTHONPATH", "RARUVAZAROZ_ADB_PATH", "RARUVAZAROZ_TASK_ID", "RARUVAZAROZ_TASK_NAME",
         "RARUVAZAROZ_DEVICE_ID", "RARUVAZAROZ_DEVICE_IDS", "ANDROID_DEVICE_ADDR", "RARUVAZAROZ_LLM_ENABLED",
         "RARUVAZAROZ_LLM_TYPE", "RARUVAZAROZ_LLM_API_URL", "RARUVAZAROZ_LLM_API_KEY", "RARUVAZAROZ_LLM_MODEL"]
import la
print(json.dumps({n: os.environ.get(n) for n in names} | {"cwd": os.getcwd(), "la": la.devices()}), end="")
)";

TEST_F(LinkTasks, EnvironmentAndDeviceChoice) {
  set("FAKE_ADB_DEVICES",
      "List of devices attached\nemulator-5554\tdevice\n10.0.0.2:5555\tdevice\nUSB1\tdevice\nOFF\toffline\n");
  set("PYTHONPATH", "/inherited");
  const auto id = save(kPrintEnvironment, {"emulator-5554", "OFF", "USB1"});
  auto r = run(id);
  ASSERT_EQ(r["success"], true) << r.dump();
  const auto& record = r["data"];
  EXPECT_EQ(record["status"], "success");
  EXPECT_EQ(record["taskId"], id);
  EXPECT_EQ(record["deviceId"], "emulator-5554,USB1");
  const auto env = json::parse(record["log"].get<std::string>());
  const auto home = (fs::path(HALCYRA_SOURCE_DIR) / "resources" / "scrcpy").string();
  EXPECT_EQ(env["PYTHONUNBUFFERED"], "1");
  EXPECT_EQ(env["PYTHONPATH"], home);
  EXPECT_EQ(env["cwd"], home);
  EXPECT_EQ(env["RARUVAZAROZ_ADB_PATH"], (dir() / "AndroidSDK" / "platform-tools" / "adb").string());
  EXPECT_EQ(env["RARUVAZAROZ_TASK_ID"], std::to_string(id));
  EXPECT_EQ(env["RARUVAZAROZ_TASK_NAME"], "T");
  EXPECT_EQ(env["RARUVAZAROZ_DEVICE_ID"], "emulator-5554");
  EXPECT_EQ(env["ANDROID_DEVICE_ADDR"], "emulator-5554");
  EXPECT_EQ(env["RARUVAZAROZ_DEVICE_IDS"], "emulator-5554,USB1");
  EXPECT_EQ(env["la"], (Json::array({"emulator-5554", "USB1"})));
  EXPECT_TRUE(env["RARUVAZAROZ_LLM_ENABLED"].is_null());

  // Model settings complete: the five variables; a given serial wins without asking adb.
  reply("scrcpy_link_save_llm", {{"llm", {{"enabled", true}, {"apiUrl", "http://m"}, {"apiKey", "k"}, {"model", "m1"}}}});
  clear_calls();
  auto given = run(id, " OTHER ");
  const auto env2 = json::parse(given["data"]["log"].get<std::string>());
  EXPECT_EQ(env2["RARUVAZAROZ_DEVICE_IDS"], "OTHER");
  EXPECT_EQ(env2["RARUVAZAROZ_LLM_ENABLED"], "1");
  EXPECT_EQ(env2["RARUVAZAROZ_LLM_TYPE"], "openai");
  EXPECT_EQ(env2["RARUVAZAROZ_LLM_API_KEY"], "k");
  EXPECT_EQ(env2["RARUVAZAROZ_LLM_MODEL"], "m1");
  EXPECT_EQ(calls(), std::vector<std::string>{});

  // All devices in kind order; the first online one (USB) when the task names none.
  const auto all = save(kPrintEnvironment, {"USB1"}, true);
  EXPECT_EQ(run(all)["data"]["deviceId"], "USB1,10.0.0.2:5555,emulator-5554");
  const auto any = save(kPrintEnvironment);
  EXPECT_EQ(run(any, "  ")["data"]["deviceId"], "USB1");

  // Failed choices store nothing.
  const auto before = runs().size();
  EXPECT_EQ(run(save("print(1)", {"OFF", "GONE"}))["error"], "任务指定的设备都不在线。");
  EXPECT_EQ(run(999)["error"], "任务不存在。");
  set("FAKE_ADB_DEVICES", "List of devices attached\n");
  EXPECT_EQ(run(any)["error"], "没有在线设备。");
  EXPECT_EQ(runs().size(), before);
}

TEST_F(LinkTasks, OutcomesAndStoredRuns) {
  struct Case {
    const char* code;
    bool success;
    std::string log;
  } cases[] = {
      {"print('hello')", true, "hello\n"},
      {"import sys; sys.exit(1)", false, "Python 退出码 exit code: 1"},
      {"import sys; sys.stderr.write('bad\\n'); sys.exit(2)", false, "bad\n"},
      {"import sys; sys.stdout.buffer.write(b'\\xff\\xfe'); sys.stderr.write('only err')", true, "only err"},
      {"print('x' * 200001, end='')", true, std::string(200000, 'x') + "\n……输出已截断"},
  };
  for (const auto& c : cases) {
    const auto id = save(c.code);
    auto r = run(id, "S1");
    EXPECT_EQ(r["success"], c.success) << c.code;
    const auto stored = runs().back();
    EXPECT_EQ(stored.taskId, id);
    EXPECT_EQ(stored.status, c.success ? "success" : "fail");
    EXPECT_EQ(stored.log, c.log) << c.code;
    EXPECT_EQ(stored.deviceId, "S1");
    if (!c.success) {
      EXPECT_EQ(r["error"], c.log);
    }
  }
  // An overrun is cut at the limit and stored as failed.
  const auto slow = save("import time; print('started'); time.sleep(60)");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(
      {
        try {
          python_task_runner(app_.app(), slow, std::string("S1"), std::chrono::milliseconds(800));
        } catch (const util::Error& e) {
          EXPECT_STREQ(e.what(), "任务超过 120 秒。");
          throw;
        }
      },
      util::Error);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(runs().back().log, "任务超过 120 秒。");
  EXPECT_EQ(runs().back().status, "fail");
  // No interpreter on PATH: a failed run is stored.
  {
    testing::ScopedEnv path("PATH", (dir() / "empty").string());
    EXPECT_EQ(run(slow, "S1")["error"], "找不到 python3。");
    EXPECT_EQ(runs().back().log, "找不到 python3。");
  }
  // The history route: newest first, this task's runs only.
  const auto id = save("print(2)");
  for (int i = 0; i < 3; ++i) run(id, "S" + std::to_string(i));
  auto history = store_task_history(app_.app(), id);
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0]["deviceId"], "S2");
  EXPECT_GT(history[0]["id"].get<std::int64_t>(), history[2]["id"].get<std::int64_t>());
}

TEST(LinkTaskSearch, PythonAndPackageLookups) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "a" / "python3");
  std::ofstream(dir.path() / "a" / "python.exe") << "";
  fs::create_directories(dir.path() / "b");
  std::ofstream(dir.path() / "b" / "python3") << "";
  {
    testing::ScopedEnv path("PATH", (dir.path() / "a").string() + ":" + (dir.path() / "b").string());
    EXPECT_EQ(find_python(), dir.path() / "a" / "python.exe");
  }
  fs::create_directories(dir.path() / "p1" / "__init__.py");
  fs::create_directories(dir.path() / "p2");
  std::ofstream(dir.path() / "p2" / "__init__.py") << "";
  EXPECT_EQ(find_la_package_dir({dir.path() / "p0", dir.path() / "p1", dir.path() / "p2"}), dir.path() / "p2");
  EXPECT_EQ(find_la_package_dir({dir.path() / "p1"}), std::nullopt);
}

TEST_F(LinkTasks, SchedulerMarksDueTasksOncePerMinute) {
  const auto every5 = save("print(1)", {}, false, "scheduled", "*/5 * * * *");
  const auto stepped = save("print(1)", {}, false, "scheduled", "5-59/15 8 * * 1");
  save("print(1)", {}, false, "manual", "* * * * *");
  std::tm t{};
  t.tm_year = 2026 - 1900, t.tm_mon = 11, t.tm_mday = 21, t.tm_hour = 8, t.tm_min = 20, t.tm_wday = 1;
  EXPECT_EQ(minute_key(t), "2026-12-21 08:20");
  EXPECT_EQ(collect_due_tasks(app_.app(), t), (std::vector<std::int64_t>{every5, stepped}));
  EXPECT_EQ(collect_due_tasks(app_.app(), t), std::vector<std::int64_t>{});  // once per minute key
  t.tm_min = 35, t.tm_wday = 2;
  EXPECT_EQ(collect_due_tasks(app_.app(), t), (std::vector<std::int64_t>{every5}));
  const std::uint32_t at[5] = {10, 0, 1, 1, 0};
  EXPECT_TRUE(cron_expression_matches("10/15 * * * *", at));
  EXPECT_FALSE(cron_expression_matches("11 * * * bogus", at));  // later fields not looked at
  EXPECT_THROW(cron_expression_matches("10 * * * bogus", at), util::Error);
}

TEST_F(LinkTasks, RunOverHttp) {
  const auto id = save("import os; print(os.environ['RARUVAZAROZ_DEVICE_IDS'], end='')");
  auto started = reply("scrcpy_link_http_start");
  const auto port = started["data"]["port"].get<int>();
  const auto token = started["data"]["token"].get<std::string>();
  auto post = [&](const std::string& body) {
    return platform::run_capture({"curl", "-s", "--max-time", "60", "-X", "POST", "-H", "Authorization: Bearer " + token,
                                  "-H", "Content-Type: application/json", "--data-binary", body,
                                  "http://127.0.0.1:" + std::to_string(port) + "/api/task/run"})
        .stdout_text;
  };
  auto both = json::parse(post(R"({"id":)" + std::to_string(id) + R"(,"deviceId":"A","device_id":"B"})"));
  EXPECT_EQ(both["code"], 0);
  EXPECT_EQ(both["data"]["log"], "A");
  EXPECT_EQ(json::parse(post(R"({"id":)" + std::to_string(id) + R"(,"device_id":"B"})"))["data"]["log"], "B");
  EXPECT_EQ(post(R"({"id":999,"deviceId":"A"})"), R"({"code":-1,"msg":"任务不存在。"})");
  reply("scrcpy_link_http_stop");
}

}  // namespace
}  // namespace halcyra::scrcpy_link
