// The device shell and the reply rules of adb runs, against a small stand-in adb script in
// the data folder's SDK (no Android device exists here).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "features/adb/adb.hpp"
#include "features/scrcpy_link/shell.hpp"
#include "tests/support/core_support.hpp"
#include "util/files.hpp"

namespace halcyra::scrcpy_link {
namespace {

namespace fs = std::filesystem;
using testing::FreshApp;

// adb that logs its arguments one a line and acts on the shell command (its last argument).
void install_fake_adb(FreshApp& app) {
  auto dir = app.data_dir() / "AndroidSDK" / "platform-tools";
  fs::create_directories(dir);
  std::ofstream(dir / "adb") << "#!/bin/sh\n"
                             << "for a in \"$@\"; do echo \"$a\"; done > '"
                             << (app.data_dir() / "args").string() << "'\n"
                             << "for last in \"$@\"; do :; done\n"
                             << "case \"$last\" in\n"
                             << "  ok) printf 'out\\n'; printf 'err\\n' >&2 ;;\n"
                             << "  errline) echo 'device offline' >&2; exit 1 ;;\n"
                             << "  silent) exit 1 ;;\n"
                             << "  big) head -c 250000 /dev/zero | tr '\\0' 'x' | sed 's/x/\xC3\xA9/g' ;;\n"
                             << "  bad) printf 'a\\377b' ;;\n"
                             << "  forever) while :; do echo line; done ;;\n"
                             << "  sleepy) echo start; sleep 30 ;;\n"
                             << "esac\n";
  fs::permissions(dir / "adb", fs::perms::owner_all);
}

std::string args_of(FreshApp& app) { return util::read_file(app.data_dir() / "args"); }

TEST(LinkShell, RepliesForEachOutcome) {
  FreshApp app;
  install_fake_adb(app);
  auto run = [&](const std::string& serial, const std::string& command) {
    return json::dump(json::encode(run_link_shell(app.app(), serial, command, std::nullopt, 5038)));
  };
  EXPECT_EQ(run(" \u3000", ""), R"({"success":false,"message":null,"error":"先选择设备。","output":null,"data":null})");
  EXPECT_EQ(run("S", " \t"), R"({"success":false,"message":null,"error":"命令不能为空。","output":null,"data":null})");
  EXPECT_EQ(run(" S1 ", "ok"), R"({"success":true,"message":null,"error":null,"output":"out\nerr\n","data":null})");
  EXPECT_EQ(args_of(app), "-P\n5038\n-s\nS1\nshell\nok\n");
  EXPECT_EQ(run("S", "errline"),
            R"({"success":false,"message":null,"error":"device offline\n","output":"device offline\n","data":null})");
  EXPECT_EQ(run("S", "silent"),
            R"({"success":false,"message":null,"error":"退出码 exit code: 1","output":"","data":null})");
  EXPECT_EQ(run("S", "bad"),
            "{\"success\":true,\"message\":null,\"error\":null,\"output\":\"a\xEF\xBF\xBD"
            "b\",\"data\":null}");
}

TEST(LinkShell, OutputIsCutAtTheCharacterLimit) {
  FreshApp app;
  install_fake_adb(app);
  auto reply = run_link_shell(app.app(), "S", "big", std::nullopt, std::nullopt);
  ASSERT_TRUE(reply.output);
  std::string expected;
  for (int i = 0; i < 200000; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(*reply.output, expected + "\n……输出已截断");
  // A command that never ends stops once the output passes what a reply can hold.
  auto endless = run_link_shell(app.app(), "S", "forever", std::nullopt, std::nullopt);
  ASSERT_TRUE(endless.output);
  EXPECT_TRUE(endless.output->ends_with("\n……输出已截断"));
  EXPECT_TRUE(endless.success);
}

TEST(LinkShell, TimeLimitStopsTheRun) {
  FreshApp app;
  install_fake_adb(app);
  auto run = adb::adb_runner_with(adb::resolve_adb_path(app.app()), {}, {"-s", "S", "shell", "sleepy"},
                                  std::chrono::milliseconds(300));
  EXPECT_TRUE(run.timed_out);
  auto reply = shell_reply(run);
  EXPECT_FALSE(reply.success);
  EXPECT_EQ(*reply.output, "start\n\n……adb 超过 300 毫秒未完成，已终止");
}

TEST(LinkShell, ReplyFromOutputAndQuoting) {
  adb::AdbRun ok{0, "  ", "", false, false};
  EXPECT_EQ(reply_from_output(ok, "完成。").message, "完成。");
  adb::AdbRun failed{-1073741819, "", " ", false, false};
  EXPECT_EQ(reply_from_output(failed, "x").error, "失败，退出码 exit code: 0xc0000005");
  EXPECT_EQ(adb::device_quote("it's a b"), "'it'\\''s a b'");
  EXPECT_EQ(adb::trimmed_output_text("abc"), "abc");
}

}  // namespace
}  // namespace halcyra::scrcpy_link
