// Names as Linux writes them, through the real ripgrep: a backslash and a line feed are parts of a
// name, and a name that is not UTF-8 is kept (shown with "\xE9" for its byte). Every hit, found
// file and replace names its own file; a file whose name differs only in the separator is left
// alone.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "features/search/work.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::search {
namespace {

namespace fs = std::filesystem;
using namespace halcyra::testing;

struct Name {
  std::string real;       // as the file system has it, under the root
  std::string relative;   // as the reply shows it
  std::string file_name;  // as the reply shows it
  std::string directory;
};

const std::vector<Name>& odd_names() {
  static const std::vector<Name> names = {
      {"back\\slash.txt", "back\\slash.txt", "back\\slash.txt", ""},
      {"sub/new\nline.txt", "sub/new\nline.txt", "new\nline.txt", "sub"},
      {"caf\xE9.txt", "caf\\xe9.txt", "caf\\xe9.txt", ""},
  };
  return names;
}

class OddNames : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = t_.data_dir() / "proj";
    for (const Name& n : odd_names()) write_file(root_ / n.real, "a needle here\n");
    // What a backslash taken for a separator would name instead: never a hit, never written.
    write_file(root_ / "back/slash.txt", "nothing\n");
  }
  json::Json call(const char* command, json::Json req) {
    req["searchPath"] = root_.string();
    auto r = t_.invoke(command, {{"req", req}});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["success"], true) << r.value.dump();
    return r.value;
  }
  // The reply's results keyed by relativePath.
  static std::map<std::string, json::Json> by_relative(const json::Json& results) {
    std::map<std::string, json::Json> out;
    for (const auto& hit : results) out[hit["relativePath"].get<std::string>()] = hit;
    return out;
  }
  TestApp t_{false};
  fs::path root_;
};

TEST(ShownName, KeepsTextAndWritesEachByteThatIsNotUtf8) {
  EXPECT_EQ(shown_name("back\\slash\n.txt"), "back\\slash\n.txt");
  EXPECT_EQ(shown_name("caf\xE9 \xE4\xB8\xAD \xEF\xBF\xBD.txt"), "caf\\xe9 中 \xEF\xBF\xBD.txt");
  EXPECT_EQ(shown_name("\xE4\xB8"), "\\xe4\\xb8");  // a character cut short
}

TEST_F(OddNames, EachContentHitNamesItsOwnFile) {
  auto r = call("fileSearchSearchContent", {{"query", "needle"}});
  auto hits = by_relative(r["results"]);
  ASSERT_EQ(hits.size(), odd_names().size()) << r.dump();
  for (const Name& n : odd_names()) {
    SCOPED_TRACE(n.relative);
    ASSERT_TRUE(hits.count(n.relative)) << r.dump();
    const json::Json& hit = hits[n.relative];
    EXPECT_EQ(hit["fileName"], n.file_name);
    EXPECT_EQ(hit["directory"], n.directory);
    EXPECT_EQ(hit["filePath"], root_.string() + "/./" + n.relative);
    EXPECT_EQ(hit["lineContent"], "a needle here");
    EXPECT_EQ(hit["lineNumber"], 1);
  }
}

TEST_F(OddNames, EachFoundFileIsTheWholeName) {
  struct Case {
    const char* query;
    std::set<std::string> found;
  } cases[] = {
      {"line", {"sub/new\nline.txt"}},
      {"slash", {"back\\slash.txt", "back/slash.txt"}},
      {"caf", {"caf\\xe9.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = call("fileSearchSearchFiles", {{"query", c.query}});
    std::set<std::string> found;
    for (const auto& hit : r["results"]) found.insert(hit["relativePath"].get<std::string>());
    EXPECT_EQ(found, c.found) << r.dump();
  }
  auto r = call("fileSearchSearchFiles", {{"query", "txt"}});
  auto hits = by_relative(r["results"]);
  for (const Name& n : odd_names()) {
    SCOPED_TRACE(n.relative);
    ASSERT_TRUE(hits.count(n.relative)) << r.dump();
    EXPECT_EQ(hits[n.relative]["fileName"], n.file_name);
    EXPECT_EQ(hits[n.relative]["directory"], n.directory);
    EXPECT_EQ(hits[n.relative]["filePath"], root_.string() + "/" + n.relative);
  }
}

TEST_F(OddNames, AReplaceActsOnTheFileOfEachHitAndCountsIt) {
  auto r = call("fileSearchReplaceContent", {{"searchQuery", "needle"}, {"replaceQuery", "pin"}});
  EXPECT_EQ(r["message"], "成功替换 3 个文件中的 3 处内容") << r.dump();
  EXPECT_EQ(r["totalFiles"], 3);
  EXPECT_EQ(r["totalReplacements"], 3);
  std::set<std::string> names;
  for (const auto& result : r["results"]) {
    EXPECT_EQ(result["success"], true) << result.dump();
    EXPECT_EQ(result["replacements"], 1);
    names.insert(result["fileName"].get<std::string>());
  }
  EXPECT_EQ(names, (std::set<std::string>{"back\\slash.txt", "new\nline.txt", "caf\\xe9.txt"}));
  for (const Name& n : odd_names()) EXPECT_EQ(read_file(root_ / n.real), "a pin here\n") << n.relative;
  EXPECT_EQ(read_file(root_ / "back/slash.txt"), "nothing\n");
}

}  // namespace
}  // namespace halcyra::search
