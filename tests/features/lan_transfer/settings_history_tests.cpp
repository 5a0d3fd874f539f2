// LAN transfer settings and transfer history: the files they live in, what is written when, and
// what is repaired or kept aside.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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

// The copies a damaged store left beside it, oldest first, with what each holds.
std::vector<std::string> damaged_copies(const fs::path& folder, const std::string& name) {
  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(name + ".damaged-"))
      copies.push_back(entry.path());
  std::sort(copies.begin(), copies.end());
  std::vector<std::string> texts;
  for (const auto& copy : copies) texts.push_back(util::read_file(copy));
  return texts;
}

TEST(LanSettings, EveryUnreadableFileIsKeptAsideAndBlankDestinationRepaired) {
  // Two damaged files in one folder, one after the other: both stay, under names of their own.
  std::vector<std::string> damaged = {"not json at all", R"({"alias":"A","port":"1"})"};
  TestApp app(false);
  auto folder = app.data_dir() / "local-transfer";
  for (const std::string& file : damaged) {
    write_file(folder / "settings.json", file);
    SettingsStore forgetful;  // a new run reads the file again
    LocalTransferSettings settings = forgetful.load(app.app());
    EXPECT_EQ(settings.alias, "Ferrowind");
    EXPECT_NE(util::read_file(folder / "settings.json").find("\"alias\": \"Ferrowind\""),
              std::string::npos);
  }
  EXPECT_EQ(damaged_copies(folder, "settings.json"), damaged);
  write_file(folder / "settings.json",
             R"({"alias":"Mine","port":1234,"https":false,"multicastGroup":"224.0.0.167",)"
             R"("destinationDirectory":"   ","quickSave":true,"quickSaveFromFavorites":false,)"
             R"("saveHistory":true,"fingerprint":"fp-1","extra":1})");
  auto settings = app.invoke("local_transfer_get_settings");
  EXPECT_EQ(settings.value["alias"], "Mine");
  EXPECT_EQ(settings.value["fingerprint"], "fp-1");
  EXPECT_EQ(settings.value["destinationDirectory"], (folder / "received").string());
  EXPECT_EQ(damaged_copies(folder, "settings.json").size(), 2u);
  EXPECT_EQ(util::read_file(folder / "settings.json").find("extra"), std::string::npos);
}

TEST(LanHistory, ADamagedHistoryIsKeptBeforeTheNextWrite) {
  const std::string record =
      R"({"id":"r","direction":"send","peerName":"P","itemName":"a","status":"finished",)"
      R"("progress":100,"timestamp":"10:00"})";
  struct Case {
    std::string file;
    std::string read;  // what the first read answers: an empty history, or its failure
  };
  const Case cases[] = {
      {"[" + record, "[]"},                                    // cut short
      {R"({"records":[]})", "[]"},                             // an object, not a list
      {"[" + record.substr(0, record.find(R"(,"timestamp")")) + "}]", "[]"},  // a key missing
      {"[\"\xff\"]", "读取历史失败: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    TestApp app(false);
    auto folder = app.data_dir() / "local-transfer";
    write_file(folder / "history.json", c.file);
    auto first = app.invoke("local_transfer_get_transfer_records");
    EXPECT_EQ(first.ok ? json::dump(first.value) : first.error, c.read) << c.file;
    TransferRecord done{"next", "receive", "P", "d", "finished", 100, "10:02", {}, {}, {}};
    TransferHistory::of(app.app()).record_update(app.app(), done);
    EXPECT_EQ(damaged_copies(folder, "history.json"), std::vector<std::string>{c.file}) << c.file;
    auto after = app.invoke("local_transfer_get_transfer_records");
    ASSERT_TRUE(after.ok) << after.error;
    ASSERT_EQ(after.value.size(), 1u) << c.file;
    EXPECT_EQ(after.value[0]["id"], "next");
  }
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
