#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "features/remote_desktop/service/host.hpp"
#include "features/remote_desktop/service/settings.hpp"
#include "json/json.hpp"
#include "tests/support/core_support.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::remote_desktop {
namespace {

const std::string kRequired =
    R"("deviceName":"pc","deviceId":"123456789","password":"PASS1234","passwordMode":"temporary","listenPort":41216,"maxWidth":2560,"frameIntervalMs":100)";

std::string read_error(const std::string& text) {
  try {
    rd_settings_reader(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(RemoteDesktopSettings, FreshStateWritesEveryKeyWithTheSecretSealed) {
  testing::FreshApp fresh;
  auto& store = SettingsStore::of(fresh.app());
  RemoteDesktopSettings s = store.load();
  EXPECT_EQ(s.deviceId.size(), 9u);
  EXPECT_NE(s.deviceId[0], '0');
  EXPECT_EQ(s.password.size(), 8u);
  EXPECT_EQ(s.password.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"), std::string::npos);
  EXPECT_EQ(s.passwordMode, "temporary");
  EXPECT_EQ(s.listenPort, 41216);
  EXPECT_EQ(s.maxWidth, 2560u);
  EXPECT_EQ(s.frameIntervalMs, 100u);
  EXPECT_TRUE(s.allowInput && s.allowPower && !s.unattended && !s.runIdServer);
  EXPECT_FALSE(s.deviceName.empty());

  std::string text = util::read_file(store.file());
  EXPECT_EQ(text.rfind("{\n  \"deviceName\": ", 0), 0u);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find(s.password), std::string::npos) << "password stored in the clear";
  EXPECT_NE(text.find("\"password\": \"enc:v1:"), std::string::npos);
  EXPECT_LT(text.find("\"swapCtrlCmd\""), text.find("\"recent\": []"));

  // Owner-only: the file holds the sealed password and the list of peers.
  auto mode = [](const std::filesystem::path& path) {
    return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
  };
  EXPECT_EQ(mode(store.file().parent_path()), std::filesystem::perms::owner_all);
  EXPECT_EQ(mode(store.file()), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A second application over the same folder reads the same identity and password back.
  app::App again(fresh.data_dir());
  EXPECT_EQ(SettingsStore::of(again).load(), s);
}

TEST(RemoteDesktopSettings, ReadingRules) {
  RemoteDesktopSettings minimal = rd_settings_reader("{" + kRequired + ",\"theme\":{\"a\":[1]}}  \n");
  EXPECT_TRUE(minimal.peers.empty() && minimal.recent.empty() && minimal.idServer.empty());
  EXPECT_TRUE(minimal.allowClipboard && minimal.allowAudio && !minimal.lockAfterSession);
  EXPECT_EQ(minimal.password, "PASS1234");  // plain text from an older file is read as is

  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"deviceName":"pc","deviceId":"1","password":"p","passwordMode":"x","listenPort":1})",
       "missing field `maxWidth`"},
      {"{" + kRequired + R"(,"password":"PASS1234"})", "duplicate field `password`"},
      {"{" + kRequired + R"(,"idServer":null})", "invalid type: null, expected a string"},
      {"{" + kRequired + R"(,"unattended":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"{" + kRequired + R"(,"peers":null})", "invalid type: null, expected a sequence"},
      {R"({"deviceName":"pc","deviceId":"1","password":"p","passwordMode":"x","listenPort":65536,"maxWidth":1,"frameIntervalMs":1})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"deviceName":"pc","deviceId":"1","password":"p","passwordMode":"x","listenPort":1,"maxWidth":2560.0,"frameIntervalMs":1})",
       "invalid type: floating point `2560.0`, expected u32"},
      {R"(["pc","1","p","x",1,2])",
       "invalid length 6, expected struct RemoteDesktopSettings with 24 elements"},
      {"\"text\"", "expected struct RemoteDesktopSettings"},
      {"{" + kRequired + "} x", "trailing characters"},
      {"", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    std::string got = read_error(c.text);
    EXPECT_NE(got.find(c.error), std::string::npos) << c.text << " -> " << got;
    // Read from text, every error names where reading stopped; read from a value, none does.
    EXPECT_NE(got.find(" at line 1 column "), std::string::npos) << got;
    if (c.text.empty() || c.text.back() == 'x') continue;
    try {
      rd_settings_from_value(json::parse(c.text, {.keep_duplicates = true}));
      ADD_FAILURE() << c.text;
    } catch (const json::DecodeError& e) {
      EXPECT_EQ(e.what(), got.substr(0, got.rfind(" at line ")));
    }
  }
  RemoteDesktopSettings array = rd_settings_reader(R"(["pc","1","p","x",80,2,0])");
  EXPECT_EQ(array.listenPort, 80);
  EXPECT_EQ(array.frameIntervalMs, 0u);
  EXPECT_TRUE(array.allowFile);
}

// A file that breaks the reading rules, or is not UTF-8 at all, fails every load with its text
// and stays as it is; the state event is then left out, with no error event in its place.
TEST(RemoteDesktopSettings, DamagedFileFailsEveryLoadAndStaysUntouched) {
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {R"({"deviceName":"pc"})", "解析远程桌面设置失败: missing field `deviceId` at line 1 column 19"},
      {"{\n  \"deviceName\": \"pc\",\n  \"deviceId\": \"123456789\",\n  \"password\": \"PASS1234\",\n"
       "  \"passwordMode\": \"temporary\",\n  \"listenPort\": 65536,\n  \"maxWidth\": 2560,\n"
       "  \"frameIntervalMs\": 100\n}",
       "解析远程桌面设置失败: invalid value: integer `65536`, expected u16 at line 6 column 21"},
      {"{\"deviceName\":\"p\xff\"}", "读取远程桌面设置失败: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    testing::FreshApp fresh([&](const std::filesystem::path& dir) {
      std::filesystem::create_directories(dir / "remote-desktop");
      util::write_file(dir / "remote-desktop" / "settings.json", c.bytes);
    });
    auto& store = SettingsStore::of(fresh.app());
    for (int i = 0; i < 2; ++i) {
      try {
        store.load();
        ADD_FAILURE() << c.error;
      } catch (const util::Error& e) {
        EXPECT_EQ(e.what(), c.error);
      }
    }
    EXPECT_EQ(util::read_file(store.file()), c.bytes);

    RemoteDesktopService::of(fresh.app()).emit_state();
    EXPECT_TRUE(fresh.events().events().empty()) << fresh.events().events().front().name;
  }
}

TEST(RemoteDesktopSettings, SavedRecordsReadBackExactly) {
  testing::FreshApp fresh;
  auto& store = SettingsStore::of(fresh.app());
  RemoteDesktopSettings s = store.load();
  s.deviceName = "a\"b\\c\n\x01 名字";
  s.password = "";
  s.frameIntervalMs = UINT64_MAX;
  s.listenPort = 65535;
  s.peers = {{"id", "alias", "10.0.0.2", 41216, "", "AA:BB"}};
  s.recent = {{"id", "name", "10.0.0.2", 1, "", 42}};
  store.store(s);
  std::string first = util::read_file(store.file());
  app::App again(fresh.data_dir());
  EXPECT_EQ(SettingsStore::of(again).load(), s);
  EXPECT_EQ(store.load(), s);
  EXPECT_NE(first.find("\"peers\": [\n    {\n      \"id\": \"id\""), std::string::npos) << first;
}

}  // namespace
}  // namespace halcyra::remote_desktop
