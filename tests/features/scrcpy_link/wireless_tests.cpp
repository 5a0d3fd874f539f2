// Wireless pairing and connection against a stand-in adb script (no device exists here): the
// mDNS listing reader, the argument checks before any run, and the reading of adb's answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "features/scrcpy_link/wireless.hpp"
#include "tests/support/core_support.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::scrcpy_link {
namespace {

namespace fs = std::filesystem;
using testing::FreshApp;

// adb that logs each call's arguments on one line and answers by the first argument after the
// server options; $MODE in a file picks the answer's variant.
void install_fake_adb(FreshApp& app, const std::string& mode) {
  auto dir = app.data_dir() / "AndroidSDK" / "platform-tools";
  fs::create_directories(dir);
  const auto log = (app.data_dir() / "calls").string();
  std::ofstream(dir / "adb")
      << "#!/bin/sh\necho \"$*\" >> '" << log << "'\n"
      << "while [ \"$1\" = -H ] || [ \"$1\" = -P ]; do shift 2; done\n"
      << "case \"$1:" << mode << "\" in\n"
      << "  mdns:*) printf 'List of discovered mdns services\\r\\n"
         "adb-R58-x\\t_adb-tls-pairing._tcp\\t192.168.1.5:37000\\r\\n"
         "adb-R58-y\\t_adb-tls-connect._tcp.\\textra\\t192.168.1.5:41000\\r\\nbad line\\n' ;;\n"
      << "  pair:ok) echo 'Successfully paired to 192.168.1.5:37000 [guid=adb-R58]' ;;\n"
      << "  pair:silent) exit 1 ;;\n"
      << "  connect:ok) echo 'connected to 192.168.1.5:41000' ;;\n"
      << "  connect:refused) echo 'failed to connect to 1.2.3.4:5'; exit 0 ;;\n"
      << "  connect:silent) exit 1 ;;\n"
      << "  disconnect:ok) ;;\n"
      << "  disconnect:silent) exit 2 ;;\n"
      << "esac\n";
  fs::permissions(dir / "adb", fs::perms::owner_all);
}

std::string reply(const LinkReply& r) { return json::dump(json::encode(r)); }
std::string calls(FreshApp& app) {
  auto p = app.data_dir() / "calls";
  return fs::exists(p) ? util::read_file(p) : "";
}

TEST(LinkWireless, MdnsListing) {
  auto entries = parse_mdns_services(
      "List of discovered mdns services\r\nname\ttype\thost:1\r\n  \nLIST OF x y z:1\na b c\n"
      "n\u3000t\u3000m\u3000h:2\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(json::dump(json::encode(entries)),
            R"([{"name":"name","serviceType":"type","address":"host:1"},)"
            R"({"name":"n","serviceType":"t","address":"h:2"}])");
  FreshApp app;
  install_fake_adb(app, "ok");
  EXPECT_EQ(reply(link_mdns(app.app(), AdbTarget{std::string("h"), 5037})),
            R"({"success":true,"message":null,"error":null,"output":null,"data":[)"
            R"({"name":"adb-R58-x","serviceType":"_adb-tls-pairing._tcp","address":"192.168.1.5:37000"},)"
            R"({"name":"adb-R58-y","serviceType":"_adb-tls-connect._tcp.","address":"192.168.1.5:41000"}]})");
  EXPECT_EQ(calls(app), "-H h -P 5037 mdns services\n");
}

TEST(LinkWireless, ChecksComeBeforeAnyRun) {
  FreshApp app;
  install_fake_adb(app, "ok");
  const AdbTarget none;
  struct Case {
    LinkReply got;
    const char* error;
  } cases[] = {
      {adb_pair(app.app(), none, " 1.2.3.4 ", "123456"), "配对地址必须是 主机:端口。"},
      {adb_pair(app.app(), none, "", "12"), "配对地址必须是 主机:端口。"},
      {adb_pair(app.app(), none, "h:1", "12345a"), "配对码必须是 6 位数字。"},
      {adb_pair_discover(app.app(), none, "1234567"), "配对码必须是 6 位数字。"},
      {adb_connect_parse(app.app(), none, "h:65536"), "连接地址必须是 主机:端口。"},
      {adb_connect_parse(app.app(), none, "h:"), "连接地址必须是 主机:端口。"},
      {link_disconnect(app.app(), none, " \u3000"), "缺少要断开的地址。"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.error, c.error);
  EXPECT_EQ(calls(app), "");
}

TEST(LinkWireless, AnswersOfAdb) {
  const AdbTarget none;
  {
    FreshApp app;
    install_fake_adb(app, "ok");
    EXPECT_EQ(adb_pair(app.app(), none, " 192.168.1.5:37000 ", " 123456 ").message,
              "Successfully paired to 192.168.1.5:37000 [guid=adb-R58]\n");
    EXPECT_EQ(adb_connect_parse(app.app(), none, ":5555").message, "connected to 192.168.1.5:41000\n");
    EXPECT_EQ(link_disconnect(app.app(), none, "x").message, "已断开。");
    EXPECT_EQ(calls(app), "pair 192.168.1.5:37000 123456\nconnect :5555\ndisconnect x\n");
    // The discovery finds both services at once, pairs, then connects.
    auto discovered = adb_pair_discover(app.app(), none, "654321");
    EXPECT_TRUE(discovered.success) << reply(discovered);
    EXPECT_TRUE(calls(app).ends_with("mdns services\npair 192.168.1.5:37000 654321\nmdns services\n"
                                     "connect 192.168.1.5:41000\n"));
  }
  {
    FreshApp app;
    install_fake_adb(app, "silent");
    EXPECT_EQ(adb_pair(app.app(), none, "h:1", "123456").error, "配对失败，退出码 exit code: 1");
    EXPECT_EQ(adb_connect_parse(app.app(), none, "h:1").error, "连接失败，退出码 exit code: 1");
    EXPECT_EQ(link_disconnect(app.app(), none, "h:1").error, "断开失败，退出码 exit code: 2");
    EXPECT_EQ(std::string(wait_mdns_service(app.app(), none, "adb-tls-connect", std::chrono::seconds(0))),
              "192.168.1.5:41000");
    EXPECT_THROW(wait_mdns_service(app.app(), none, "nothing", std::chrono::seconds(0)), util::Error);
  }
  {
    FreshApp app;
    install_fake_adb(app, "refused");
    EXPECT_EQ(adb_connect_parse(app.app(), none, "1.2.3.4:5").error, "failed to connect to 1.2.3.4:5\n");
  }
}

}  // namespace
}  // namespace halcyra::scrcpy_link
