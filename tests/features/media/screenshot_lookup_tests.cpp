// The export commands' look-up of a stored screenshot: a row found, an id no row has (the
// not-found answer) and a look-up that fails, which rejects with the database's failure rather
// than reading as a missing screenshot.
#include <gtest/gtest.h>

#include <string>

#include "db/connection.hpp"
#include "db/database.hpp"
#include "tests/features/media/media_app.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::media {
namespace {

TEST(ScreenshotLookup, AFailedLookupIsRejectedNeverAnsweredAsNotFound) {
  testing::TempDir dir;
  testing::MediaApp t;
  const std::string stored = (dir.path() / "shot.png").string();
  testing::write_file(stored, "png bytes as stored");
  auto saved = t.invoke("save_screenshot", {{"filePath", stored}});
  ASSERT_TRUE(saved.ok) << saved.error;
  const std::string id = saved.value["id"];
  const std::string target = (dir.path() / "copy.png").string();
  const char* not_found = R"({"success":false,"error":"截图不存在"})";
  auto rename_table = [](const char* from, const char* to) {
    db::with_database([&](db::Connection& db) {
      db.execute_batch(std::string("ALTER TABLE ") + from + " RENAME TO " + to);
    });
  };
  struct Case {
    const char* command;
    json::Json args;
    std::string found;  // the answer with the row there
  };
  const Case cases[] = {
      {"screenshot_save_to_file",
       {{"screenshotId", id}, {"filePath", target}},
       R"({"success":true,"filePath":")" + target + "\"}"},
      {"screenshot_save_to_file",
       {{"screenshotId", id}},
       R"({"success":false,"error":"缺少保存路径"})"},
      {"screenshot_copy_to_clipboard", {{"screenshotId", id}}, ""},
      {"screenshot_save_to_file_with_dialog", {{"screenshotId", id}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::dump(c.args));
    if (!c.found.empty()) {
      EXPECT_EQ(t.invoke(c.command, c.args).dump(), c.found);
    }
    json::Json unknown = c.args;
    unknown["screenshotId"] = "nope";
    EXPECT_EQ(t.invoke(c.command, unknown).dump(), not_found);
    rename_table("screenshots", "screenshots_away");
    auto failed = t.invoke(c.command, c.args);
    rename_table("screenshots_away", "screenshots");
    EXPECT_FALSE(failed.ok) << failed.dump();
    EXPECT_EQ(failed.error, "Database error: no such table: screenshots");
  }
  EXPECT_EQ(testing::read_file(target), "png bytes as stored");
}

}  // namespace
}  // namespace halcyra::media
