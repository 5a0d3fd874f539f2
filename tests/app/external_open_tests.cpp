#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/external_open.hpp"
#include "app/paths.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::app {
namespace {

using testing::TempDir;
using testing::TestApp;

TEST(PathFromArgument, TurnsArgumentsIntoPathsOrNothing) {
  struct Case {
    const char* argument;
    const char* working_dir;  // nullptr: none given
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"  /srv/data/shop.db \n", nullptr, "/srv/data/shop.db"},
      {"notes.txt", "/home/ann", "/home/ann/notes.txt"},
      {"notes.txt", nullptr, "notes.txt"},  // the process's own command line stays relative
      {"sub/notes.txt", "/work", "/work/sub/notes.txt"},
      {"/abs/notes.txt", "/work", "/abs/notes.txt"},
      {"file:///home/ann/My%20Notes.txt", "/work", "/home/ann/My Notes.txt"},
      {"file://localhost/tmp/a.sql", nullptr, "/tmp/a.sql"},
      {"file:///C:/Users/Ann/My%20Notes.txt", nullptr, "C:/Users/Ann/My Notes.txt"},
      {"C:\\data\\shop.db", "/work", "C:\\data\\shop.db"},
      {"file:///tmp/%FF.txt", nullptr, std::nullopt},  // not UTF-8 once decoded
      {"--verbose", nullptr, std::nullopt},
      {"-", nullptr, std::nullopt},
      {"   ", nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {"ferrowind://oauth/callback?code=1", nullptr, std::nullopt},
      // A deep link shaped like a drive path is a link, whatever its scheme.
      {"ferrowind:///C:/q.sql", "/work", std::nullopt},
      {"FERROWIND-DEV:///C%3A/q.sql", "/work", std::nullopt},
      {"https://localhost/D:/x.db", nullptr, std::nullopt},
      {"https://example.com/a.txt", nullptr, std::nullopt},
      {"mailto:ann@example.com", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> cwd;
    if (c.working_dir) cwd = c.working_dir;
    EXPECT_EQ(path_from_argument(c.argument, cwd), c.expected) << c.argument;
  }
}

TEST(ExternalOpen, RoutesByExtensionAndQueuesTheRest) {
  TestApp t;
  TempDir files;
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(files.path() / name, std::ios::binary) << content;
    return (files.path() / name).string();
  };
  std::string db = write("a.DB", "");
  std::string txt = write("b.txt", "x");
  std::string sql = write("c.sql", "select 1;\n");
  std::string bad_sql = write("d.sql", std::string("\xff\xfe", 2));
  std::string hidden = write(".db", "");
  std::string png = write("e.png", "");
  t.app().windows().set_decorations("main", false);

  handle_external_open(t.app(), {db, txt, sql, bad_sql, hidden, png});

  auto events = t.events().events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "db-client:open-sqlite-file");
  EXPECT_EQ(events[0].payload, json::dump({{"filePath", db}, {"fileName", "a.DB"}}));
  EXPECT_EQ(events[1].name, "db-client:open-sql-file");
  EXPECT_EQ(events[1].payload,
            json::dump({{"filePath", sql}, {"content", "select 1;\n"}, {"fileName", "c.sql"}}));
  EXPECT_EQ(events[2].name, "external-file-open");
  EXPECT_EQ(events[2].payload, json::dump(json::Json({txt, hidden, png})));
  EXPECT_FALSE(events[2].target.has_value());

  auto first = t.invoke("external_open_take_pending");
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value, json::Json({txt, hidden, png}));
  auto second = t.invoke("external_open_take_pending");
  EXPECT_EQ(second.dump(), "[]");
}

TEST(ExternalOpen, AnEmptyListRaisesNoWindowAndEmitsNothing) {
  TestApp t;
  t.app().windows().create({.label = "other"});
  t.app().windows().set_focus("other");
  handle_external_open(t.app(), {});
  EXPECT_TRUE(t.events().events().empty());
  EXPECT_FALSE(t.app().windows().get("main")->focused);

  handle_external_open(t.app(), {"/tmp/x.txt"});
  EXPECT_TRUE(t.app().windows().get("main")->focused);
}

TEST(ExternalOpen, ABrokenQueueIsLeftAloneButStillAnnounced) {
  TestApp t;
  try {
    auto guard = t.app().state<ExternalOpenState>().pending.lock();
    throw std::runtime_error("fail while holding");
  } catch (const std::runtime_error&) {
  }
  handle_external_open(t.app(), {"/tmp/x.txt"});
  EXPECT_TRUE(t.events().wait_for("external-file-open").has_value());
  EXPECT_EQ(t.invoke("external_open_take_pending").dump(), "[]");
}

TEST(HomeDir, HomeThenUserProfileThenRoot) {
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("USERPROFILE", "/profile", 1);
  ::setenv("HOME", "", 1);
  EXPECT_EQ(home_dir(), "/");
  ::unsetenv("HOME");
  EXPECT_EQ(home_dir(), "/profile");
  ::setenv("HOME", "/home/ann", 1);
  EXPECT_EQ(home_dir(), "/home/ann");
  ::unsetenv("USERPROFILE");
  ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace halcyra::app
