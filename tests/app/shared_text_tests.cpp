#include "app/shared_text.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "json/json.hpp"
#include "util/text.hpp"

namespace halcyra::app {
namespace {

// ---- requirements column migration ----------------------------------------------------

class RequirementsColumns : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  void TearDown() override { sqlite3_close(db_); }

  void exec(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    ASSERT_EQ(rc, SQLITE_OK) << (message ? message : "");
  }

  std::vector<std::string> columns() {
    std::vector<std::string> names;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, "SELECT name FROM pragma_table_info('requirements')", -1, &statement,
                       nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW)
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    return names;
  }

  // The SQLite message the migration step failed with, or nothing.
  std::optional<std::string> add(std::string_view column, std::string_view definition) {
    try {
      add_requirements_column_if_missing(db_, column, definition);
      return std::nullopt;
    } catch (const SqliteError& error) {
      return error.what();
    }
  }

  sqlite3* db_ = nullptr;
};

TEST_F(RequirementsColumns, AddsEachMissingColumnOnceInCallOrder) {
  exec("CREATE TABLE requirements (id TEXT PRIMARY KEY, title TEXT NOT NULL)");
  exec("INSERT INTO requirements (id, title) VALUES ('r1', 'old row')");

  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(add("is_draft", "INTEGER NOT NULL DEFAULT 0"), std::nullopt) << round;
    EXPECT_EQ(add("archived_at", "TEXT"), std::nullopt) << round;
  }
  EXPECT_EQ(columns(), (std::vector<std::string>{"id", "title", "is_draft", "archived_at"}));

  // The definition is applied as given: existing rows take the default.
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_, "SELECT is_draft, archived_at IS NULL FROM requirements", -1,
                               &statement, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(statement, 0), 0);
  EXPECT_EQ(sqlite3_column_int(statement, 1), 1);
  sqlite3_finalize(statement);
}

// A present column is never altered: an ALTER TABLE here would fail as a duplicate, and a
// definition that cannot even be parsed is not looked at.
TEST_F(RequirementsColumns, PresentColumnRunsNoAlterTable) {
  exec("CREATE TABLE requirements (id TEXT PRIMARY KEY, is_draft INTEGER)");
  EXPECT_EQ(add("is_draft", "INTEGER NOT NULL DEFAULT 0"), std::nullopt);
  EXPECT_EQ(add("id", "this is not sql"), std::nullopt);
  EXPECT_EQ(columns(), (std::vector<std::string>{"id", "is_draft"}));
}

TEST_F(RequirementsColumns, ReportsSqliteMessagesUnchanged) {
  // Names are compared byte for byte, so a column differing in letter case reaches SQLite.
  exec("CREATE TABLE other (x)");
  EXPECT_EQ(add("is_draft", "INTEGER"), "no such table: requirements");

  exec("CREATE TABLE requirements (id TEXT, Is_Draft INTEGER)");
  exec("INSERT INTO requirements (id) VALUES ('r1')");
  EXPECT_EQ(add("is_draft", "INTEGER"), "duplicate column name: is_draft");
  EXPECT_EQ(add("archived_at", "TEXT NOT NULL"),
            "Cannot add a NOT NULL column with default value NULL");
  EXPECT_EQ(columns(), (std::vector<std::string>{"id", "Is_Draft"}));
}

// ---- hexadecimal digests --------------------------------------------------------------

TEST(HexEncodeBytes, AppendsTwoLowerCaseDigitsPerByte) {
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"", "prefix:"},
      {std::string("\x00\x0f\xab", 3), "prefix:000fab"},
      {"\xff\x10\x09 ", "prefix:ff100920"},
      // the MD5 digest of the empty text
      {std::string("\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80\x09\x98\xec\xf8\x42\x7e", 16),
       "prefix:d41d8cd98f00b204e9800998ecf8427e"},
  };
  for (const auto& [bytes, expected] : cases) {
    std::string out = "prefix:";
    util::hex_encode_bytes(bytes, out);
    EXPECT_EQ(out, expected);
  }
}

// ---- prompt text ----------------------------------------------------------------------

TEST(JsonPromptText, TakesTrimmedTextFromAStringOrTheDecidingMember) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {R"("  Be brief.\n")", "Be brief."},
      {R"("   ")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("\u3000\u00a0说中文\u2003\r\n")", "说中文"},
      {R"(" line one\n line two ")", "line one\n line two"},
      {R"({"content":" hi "})", "hi"},
      {R"({"content":"c","instructions":"i","prompt":"p"})", "p"},
      {R"({"content":"c","instructions":" i "})", "i"},
      // the first present member decides alone, even when it holds nothing usable
      {R"({"prompt":42,"instructions":"use me"})", std::nullopt},
      {R"({"prompt":null,"content":"use me"})", std::nullopt},
      {R"({"instructions":" \t ","content":"use me"})", std::nullopt},
      {R"({"instructions":{"prompt":"nested"}})", std::nullopt},
      {R"({"Prompt":"x","text":"y"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(true)", std::nullopt},
      {R"(42)", std::nullopt},
      {R"(["Be brief."])", std::nullopt},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(json_prompt_text(json::parse(value)), expected) << value;
}

TEST(McpInstructionSection, HeadsTheTextWithTheUntrimmedName) {
  struct Case {
    const char* name;
    const char* value;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"files", R"({"instructions":"  Use paths. "})", "## files\nUse paths."},
      {" 文件 服务 ", R"("只读")", "##  文件 服务 \n只读"},
      {"files", R"(true)", std::nullopt},
      {"files", R"({"prompt":"  "})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mcp_instruction_section(c.name, json::parse(c.value)), c.expected) << c.value;
}

}  // namespace
}  // namespace halcyra::app
