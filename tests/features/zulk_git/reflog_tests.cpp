#include "features/zulk_git/suite/reflog.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::zulk_git::suite {
namespace {

// The fields of one record joined by U+001F, without the record's end.
std::string fields(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += '\x1f';
    out += texts[i];
  }
  return out;
}

// One record as git prints it for the format %gd%x1f%H%x1f%h%x1f%gs%x1f%cI%x1e.
std::string record(const std::vector<std::string>& texts) {
  return fields(texts) + "\x1e\n";
}

const std::string kHash1 = "9fceb02d0ae598e95dc970b74767f19372d61af8";
const std::string kHash2 = "0e1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b";

TEST(GitReflog, SplitsTheSubjectAtTheFirstColonBlank) {
  struct Case {
    const char* subject;
    const char* action;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"checkout: moving from main to dev", "checkout", "moving from main to dev"},
      {"commit (initial): first commit", "commit (initial)", "first commit"},
      {"commit: fix: handle a: b", "commit", "fix: handle a: b"},
      {"reset:moving to HEAD~1", "reset:moving to HEAD~1", ""},
      {"pull --rebase (finish): ", "pull --rebase (finish)", ""},
      {": leading", "", "leading"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto entry = parse_reflog_record(
        fields({"HEAD@{0}", kHash1, "9fceb02", c.subject, "2024-03-05T07:08:09+08:00"}));
    ASSERT_TRUE(entry.has_value()) << c.subject;
    EXPECT_EQ(entry->action, c.action) << c.subject;
    EXPECT_EQ(entry->message, c.message) << c.subject;
  }
}

TEST(GitReflog, RecordNeedsFiveFieldsAndIgnoresTheRest) {
  EXPECT_FALSE(parse_reflog_record(fields({"HEAD@{0}", "a", "b", "commit: x"})).has_value());
  EXPECT_FALSE(parse_reflog_record("").has_value());

  auto six = parse_reflog_record(fields(
      {"HEAD@{1}", "h", "s", "merge dev: Fast-forward", "2024-01-01T00:00:00Z", "extra", "more"}));
  ASSERT_TRUE(six.has_value());
  EXPECT_EQ(json::dump(json::encode(*six)),
            R"({"selector":"HEAD@{1}","hash":"h","shortHash":"s","action":"merge dev",)"
            R"("message":"Fast-forward","date":"2024-01-01T00:00:00Z"})");

  // Empty fields count, a trailing empty one included.
  auto empty = parse_reflog_record(fields({"", "", "", "", ""}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(json::dump(json::encode(*empty)),
            R"({"selector":"","hash":"","shortHash":"","action":"","message":"","date":""})");
}

TEST(GitReflog, ParsesGitOutputInOrderSkippingShortRecords) {
  std::string output =
      record(
          {"HEAD@{0}", kHash1, "9fceb02", "commit: 修复 \"登录\"", "2024-03-05T07:08:09+08:00"}) +
      record({"HEAD@{1}", kHash2, "0e1f2a3", "checkout: moving from main to dev"}) +
      record({" HEAD@{2} ", kHash2, "0e1f2a3", "checkout: moving from dev to main",
              "2024-03-04T23:00:00-05:00 "});
  EXPECT_EQ(
      json::dump(json::encode(parse_reflog_output(output))),
      R"([{"selector":"HEAD@{0}","hash":")" + kHash1 +
          R"(","shortHash":"9fceb02","action":"commit","message":"修复 \"登录\"",)"
          R"("date":"2024-03-05T07:08:09+08:00"},)"
          R"({"selector":" HEAD@{2} ","hash":")" +
          kHash2 +
          R"(","shortHash":"0e1f2a3","action":"checkout","message":"moving from dev to main",)"
          R"("date":"2024-03-04T23:00:00-05:00 "}])");
}

// Only line feeds around a record are removed; other white space belongs to the fields.
TEST(GitReflog, TrimsOnlyLineFeedsAroundRecords) {
  auto entries = parse_reflog_output("\n\n" + fields({"HEAD@{0}", "h", "s", "commit: x", "d\r\t"}) +
                                     "\x1e\n\n\x1e\n");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].selector, "HEAD@{0}");
  EXPECT_EQ(entries[0].date, "d\r\t");
}

TEST(GitReflog, OutputWithoutRecordsGivesNoEntries) {
  for (const char* output : {"", "\n", "\n\n\n", "\x1e\n", "\x1e\x1e"})
    EXPECT_TRUE(parse_reflog_output(output).empty()) << static_cast<int>(output[0]);
}

}  // namespace
}  // namespace halcyra::zulk_git::suite
