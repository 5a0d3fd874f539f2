// The note folder watcher against real inotify: batches, paired renames, ignored names, the
// watches it holds and the overflow notice.
#include <algorithm>
#include <chrono>
#include <thread>

#include "features/note_fs/watcher.hpp"
#include "tests/features/note_fs/note_fs_fixture.hpp"

namespace halcyra::note_fs::testing {
namespace {

using NoteWatcher = NoteFsFixture;
using namespace std::chrono_literals;

// Every record of the batches that arrived until the quiet spell after them.
std::vector<Json> records_until_quiet(halcyra::testing::EventRecorder& events, std::size_t from,
                                      std::size_t* batches = nullptr) {
  std::size_t seen = 0;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    std::this_thread::sleep_for(400ms);
    std::size_t now = events.events().size();
    if ((now == seen && now > from) || std::chrono::steady_clock::now() > deadline) break;
    seen = now;
  }
  std::vector<Json> out;
  auto all = events.events();
  std::size_t count = 0;
  for (std::size_t i = from; i < all.size(); ++i) {
    if (all[i].name != kBatchEvent) continue;
    ++count;
    Json batch = json::parse(all[i].payload);
    EXPECT_EQ(batch["totalEvents"], batch["events"].size());
    for (const Json& e : batch["events"]) out.push_back(e);
  }
  if (batches) *batches = count;
  return out;
}

std::string summary(const std::vector<Json>& records) {
  std::string out;
  for (const Json& r : records) {
    out += r["type"].get<std::string>() + ":" + r["relativePath"].get<std::string>();
    if (!r["oldPath"].is_null()) out += "<" + fs::path(r["oldPath"].get<std::string>()).filename().string();
    out += ";";
  }
  return out;
}

TEST_F(NoteWatcher, StartAndStopAnswerTheirRepliesOnceEach) {
  Json started = ok("zulkNoteFsStartFileWatcher", {{"notePath", notes_.string()}});
  EXPECT_EQ(json::dump(started),
            R"({"success":true,"watchPath":")" + notes_.string() + R"(","error":null})");
  EXPECT_EQ(ok("zulkNoteFsStartFileWatcher", {{"notePath", notes_.string()}}), started);
  write(notes_ / "f.md", "x");
  EXPECT_EQ(json::dump(ok("zulkNoteFsStartFileWatcher", {{"notePath", (notes_ / "f.md").string()}})),
            R"({"success":false,"watchPath":null,"error":"Note path does not exist or is not a directory"})");
  EXPECT_EQ(json::dump(ok("zulkNoteFsStopFileWatcher", {{"notePath", "/never"}})),
            R"({"success":true,"notePath":"/never","error":null})");
  EXPECT_TRUE(ok("zulkNoteFsDebugLog", {{"message", "hello"}}).is_null());
  ok("zulkNoteFsStopFileWatcher", {{"notePath", notes_.string()}});
}

TEST_F(NoteWatcher, CreateRenameAndDeleteArriveInOrderAndRenamesArePaired) {
  fs::create_directories(notes_ / "sub");
  ok("zulkNoteFsStartFileWatcher", {{"notePath", notes_.string()}});
  auto& events = app_.events();
  std::size_t from = events.events().size();

  std::ofstream(notes_ / "sub" / "a.md") << "";
  fs::rename(notes_ / "sub" / "a.md", notes_ / "b.md");
  std::size_t batches = 0;
  auto records = records_until_quiet(events, from, &batches);
  EXPECT_EQ(batches, 1u);
  EXPECT_EQ(summary(records), "created:sub/a.md;renamed:b.md<a.md;");
  ASSERT_EQ(records.size(), 2u);
  const Json& renamed = records[1];
  EXPECT_EQ(renamed["filePath"], (notes_ / "b.md").string());
  EXPECT_EQ(renamed["fileName"], "b.md");
  EXPECT_EQ(renamed["newPath"], (notes_ / "b.md").string());
  EXPECT_EQ(renamed["watchPath"], notes_.string());
  EXPECT_EQ(renamed["stat"]["size"], 0);

  from = events.events().size();
  fs::remove(notes_ / "b.md");
  records = records_until_quiet(events, from);
  ASSERT_EQ(summary(records), "deleted:b.md;");
  EXPECT_EQ(records[0]["isDirectory"], false);
  EXPECT_TRUE(records[0]["stat"].is_null());

  // A folder made after the start gets its own watch: changes inside it are seen.
  from = events.events().size();
  fs::create_directories(notes_ / "later");
  std::this_thread::sleep_for(50ms);
  std::ofstream(notes_ / "later" / "x.md") << "";
  records = records_until_quiet(events, from);
  EXPECT_NE(summary(records).find("created:later/x.md;"), std::string::npos) << summary(records);

  // Queued before a stop: still emitted once.
  from = events.events().size();
  std::ofstream(notes_ / "last.md") << "";
  std::this_thread::sleep_for(20ms);
  ok("zulkNoteFsStopFileWatcher", {{"notePath", notes_.string()}});
  records = records_until_quiet(events, from);
  EXPECT_EQ(summary(records), "created:last.md;");
}

// The watched folder itself renamed, and (under its new name) removed with what it holds: each
// is a record of the folder with relativePath "".
TEST_F(NoteWatcher, TheWatchedFolderItselfRenamedAndRemovedIsReported) {
  write(notes_ / "keep.md", "x");
  ok("zulkNoteFsStartFileWatcher", {{"notePath", notes_.string()}});
  auto& events = app_.events();
  std::size_t from = events.events().size();
  fs::path moved = notes_.parent_path() / "notes-moved";
  fs::rename(notes_, moved);
  auto records = records_until_quiet(events, from);
  ASSERT_EQ(summary(records), "renamed:;") << json::dump(Json(records));
  EXPECT_EQ(records[0]["filePath"], notes_.string());
  EXPECT_EQ(records[0]["fileName"], "notes");
  EXPECT_EQ(records[0]["watchPath"], notes_.string());

  from = events.events().size();
  fs::remove_all(moved);
  records = records_until_quiet(events, from);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(summary({records.back()}), "deleted:;") << summary(records);
  EXPECT_EQ(records.back()["isDirectory"], false);
  ok("zulkNoteFsStopFileWatcher", {{"notePath", notes_.string()}});
}

TEST_F(NoteWatcher, AnAtomicSaveIsOneChangeOfTheNote) {
  write(notes_ / "n.md", "old");
  ok("zulkNoteFsStartFileWatcher", {{"notePath", notes_.string()}});
  auto& events = app_.events();
  std::size_t from = events.events().size();
  Json saved = ok("zulkNoteFsWriteContent",
                  {{"filePath", (notes_ / "n.md").string()}, {"content", "new text"}});
  ASSERT_EQ(saved["success"], true) << saved.dump();
  auto records = records_until_quiet(events, from);
  EXPECT_EQ(summary(records), "changed:n.md;");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["filePath"], (notes_ / "n.md").string());
  EXPECT_TRUE(records[0]["newPath"].is_null());
  EXPECT_EQ(records[0]["stat"]["size"], 8);
  ok("zulkNoteFsStopFileWatcher", {{"notePath", notes_.string()}});
}

TEST_F(NoteWatcher, IgnoredNamesGiveNoRecordsAndHoldNoWatch) {
  for (const char* folder : {".git/objects", "node_modules/pkg", "docs", ".Git"})
    fs::create_directories(notes_ / folder);
  ok("zulkNoteFsStartFileWatcher", {{"notePath", notes_.string()}});
  auto watched = NoteWatcherRegistry::of(app_.app()).watched_folders(notes_.string());
  std::sort(watched.begin(), watched.end());
  EXPECT_EQ(watched, (std::vector<std::string>{notes_.string(), (notes_ / ".Git").string(),
                                               (notes_ / "docs").string()}));

  auto& events = app_.events();
  std::size_t from = events.events().size();
  std::ofstream(notes_ / ".git" / "HEAD") << "x";
  std::ofstream(notes_ / "node_modules" / "pkg" / "i.js") << "x";
  std::ofstream(notes_ / "Thumbs.db") << "x";
  fs::create_directories(notes_ / "docs" / ".git" / "refs");  // a new ignored folder
  std::ofstream(notes_ / "docs" / ".git" / "refs" / "r") << "x";
  std::ofstream(notes_ / ".Git" / "seen.md") << "";
  auto records = records_until_quiet(events, from);
  EXPECT_EQ(summary(records), "created:.Git/seen.md;") << summary(records);
  watched = NoteWatcherRegistry::of(app_.app()).watched_folders(notes_.string());
  EXPECT_EQ(std::count_if(watched.begin(), watched.end(),
                          [](const std::string& w) { return w.find(".git") != std::string::npos; }),
            0);
  ok("zulkNoteFsStopFileWatcher", {{"notePath", notes_.string()}});
}

TEST_F(NoteWatcher, OverflowBecomesOneChangeOfTheFolderItself) {
  NoteWatcherRegistry::of(app_.app()).set_pending_limit(5);
  ok("zulkNoteFsStartFileWatcher", {{"notePath", notes_.string()}});
  auto& events = app_.events();
  std::size_t from = events.events().size();
  for (int i = 0; i < 40; ++i) std::ofstream(notes_ / ("f" + std::to_string(i))) << "";
  auto records = records_until_quiet(events, from);
  ok("zulkNoteFsStopFileWatcher", {{"notePath", notes_.string()}});
  auto notice = std::find_if(records.begin(), records.end(), [](const Json& r) {
    return r["type"] == "changed" && r["relativePath"] == "";
  });
  ASSERT_NE(notice, records.end()) << summary(records);
  EXPECT_EQ((*notice)["filePath"], notes_.string());
  EXPECT_EQ((*notice)["isDirectory"], true);
  EXPECT_LT(records.size(), 40u);
}

}  // namespace
}  // namespace halcyra::note_fs::testing
