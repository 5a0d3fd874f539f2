// LAN transfer settings and transfer history: the files they live in, what is written when, and
// what is repaired or kept aside.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "features/lan_transfer/records.hpp"
#include "features/lan_transfer/store.hpp"
#include "json/json.hpp"
#include "tests/features/lan_transfer/lan_transfer_fixture.hpp"
#include "tests/support/test_support.hpp"
#include "util/files.hpp"

namespace halcyra::lan_transfer {
namespace {

using test::write_file;
using testing::TestApp;
namespace fs = std::filesystem;

TEST(LanSettings, FreshFolderWritesDefaultsAndKeepsThemForTheRun) {
  TestApp app(false);
  auto first = app.invoke("local_transfer_get_settings");
  ASSERT_TRUE(first.ok) << first.error;
  const auto& s = first.value;
  EXPECT_EQ(s["alias"], "Ferrowind");
  EXPECT_EQ(s["port"], 53317);
  EXPECT_EQ(s["https"], false);
  EXPECT_EQ(s["multicastGroup"], "224.0.0.167");
  EXPECT_EQ(s["quickSave"], true);
  EXPECT_EQ(s["quickSaveFromFavorites"], false);
  EXPECT_TRUE(s["receivePin"].is_null());
  EXPECT_EQ(s["saveHistory"], true);
  EXPECT_EQ(s["fingerprint"].get<std::string>().size(), 36u);
  auto folder = app.data_dir() / "local-transfer";
  EXPECT_EQ(s["destinationDirectory"], (folder / "received").string());
  EXPECT_TRUE(fs::is_directory(folder / "received"));
  std::string text = util::read_file(folder / "settings.json");
  EXPECT_EQ(text.rfind("{\n  \"alias\": \"Ferrowind\",\n  \"port\": 53317,", 0), 0u) << text;
  EXPECT_NE(text.find("\"receivePin\": null"), std::string::npos);
  EXPECT_NE(text.back(), '\n');

  fs::remove(folder / "settings.json");
  auto second = app.invoke("local_transfer_get_settings");
  EXPECT_EQ(second.value, first.value);

  auto bad = first.value;
  bad["port"] = 70000;
  auto refused = app.invoke("local_transfer_save_settings", {{"settings", bad}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(app.invoke("local_transfer_get_settings").value, first.value);
}

TEST(LanSettings, UnreadableFileIsKeptAsideAndBlankDestinationRepaired) {
  struct Case {
    std::string file;
    bool kept_aside;
  };
  for (const Case& c : {Case{"not json at all", true},
                        Case{R"({"alias":"A","port":"1"})", true}}) {
    TestApp app(false);
    auto folder = app.data_dir() / "local-transfer";
    write_file(folder / "settings.json", c.file);
    auto settings = app.invoke("local_transfer_get_settings");
    ASSERT_TRUE(settings.ok);
    EXPECT_EQ(settings.value["alias"], "Ferrowind");
    EXPECT_EQ(util::read_file(folder / "settings.json.invalid"), c.file);
  }
  TestApp app(false);
  auto folder = app.data_dir() / "local-transfer";
  write_file(folder / "settings.json",
             R"({"alias":"Mine","port":1234,"https":false,"multicastGroup":"224.0.0.167",)"
             R"("destinationDirectory":"   ","quickSave":true,"quickSaveFromFavorites":false,)"
             R"("saveHistory":true,"fingerprint":"fp-1","extra":1})");
  auto settings = app.invoke("local_transfer_get_settings");
  EXPECT_EQ(settings.value["alias"], "Mine");
  EXPECT_EQ(settings.value["fingerprint"], "fp-1");
  EXPECT_EQ(settings.value["destinationDirectory"], (folder / "received").string());
  EXPECT_FALSE(fs::exists(folder / "settings.json.invalid"));
  EXPECT_EQ(util::read_file(folder / "settings.json").find("extra"), std::string::npos);
}

TEST(LanHistory, KeepsStoredRecordsAndWritesProgressAtMostEvery250ms) {
  TestApp app(false);
  auto folder = app.data_dir() / "local-transfer";
  write_file(folder / "history.json",
             R"([{"id":"old","direction":"send","peerName":"P","itemName":"a","status":"finished",)"
             R"("progress":100,"timestamp":"10:00"},)"
             R"({"id":"cut","direction":"receive","peerName":"P","itemName":"c","status":"transferring",)"
             R"("progress":40,"timestamp":"10:01"}])");
  auto& history = TransferHistory::of(app.app());
  TransferProgress report{"new", "receive", "P", "b", "transferring", 1, 1, 100, {}, {}, {}};
  history.progress_update(app.app(), report);
  auto written = util::read_file(folder / "history.json");
  EXPECT_NE(written.find("\"old\""), std::string::npos);
  for (int i = 2; i < 50; ++i) {
    report.progress = std::uint8_t(i);
    history.progress_update(app.app(), report);
  }
  // Within the interval the file still holds the first report.
  EXPECT_NE(util::read_file(folder / "history.json").find("\"progress\": 1,"), std::string::npos);
  auto records = app.invoke("local_transfer_get_transfer_records");
  ASSERT_EQ(records.value.size(), 3u);
  EXPECT_EQ(records.value[0]["progress"], 49);
  // A transfer an earlier run left unfinished is no longer shown as going on.
  EXPECT_EQ(records.value[2]["status"], "failed");
  EXPECT_EQ(records.value[2]["errorMessage"], "传输中断");
  EXPECT_EQ(app.invoke("local_transfer_delete_transfer_record", {{"recordId", "  "}}).error,
            "记录 ID 不能为空");
  auto left = app.invoke("local_transfer_delete_transfer_record", {{"recordId", " new "}});
  ASSERT_EQ(left.value.size(), 2u);
  EXPECT_EQ(left.value[0]["id"], "old");
  EXPECT_EQ(util::read_file(folder / "history.json").find("\"new\""), std::string::npos);

  // The closing report after the record's own update changes nothing and writes nothing; a
  // report that changes the record writes it, even when an earlier one changed nothing.
  TransferRecord done{"done", "receive", "P", "d", "finished", 100, "10:02", {}, "/x/d", {}};
  history.record_update(app.app(), done);
  ASSERT_NE(util::read_file(folder / "history.json").find("\"done\""), std::string::npos);
  std::filesystem::remove(folder / "history.json");
  history.progress_update(app.app(), progress_from_record(done, 5, 5));
  EXPECT_FALSE(std::filesystem::exists(folder / "history.json"));
  auto failed = progress_from_record(done, 5, 5);
  failed.status = "failed";
  history.progress_update(app.app(), failed);
  EXPECT_NE(util::read_file(folder / "history.json").find("\"failed\""), std::string::npos);
}

}  // namespace
}  // namespace halcyra::lan_transfer
