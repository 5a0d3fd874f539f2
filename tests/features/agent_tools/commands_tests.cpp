#include <gtest/gtest.h>

#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::agent_tools {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace halcyra::testing;

TEST(AgentToolCommands, ReadThenEditThroughTheCommandTable) {
  TestApp app(false);
  TempDir dir;
  write_file(dir.path() / "a.rs", "let x = 1;\n");
  Json edit_req = {{"projectPath", dir.path().string()}, {"filePath", "a.rs"},
                   {"oldString", "1"}, {"newString", "2"}, {"replaceAll", false}};
  auto refused = app.invoke("agentEdit", {{"req", edit_req}});
  ASSERT_TRUE(refused.ok) << refused.error;
  EXPECT_EQ(refused.value["success"], false);
  EXPECT_TRUE(refused.value["data"].is_null());
  auto read = app.invoke("agentReadFile", {{"filePath", (dir.path() / "a.rs").string()}});
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.value["data"], "let x = 1;");
  auto edited = app.invoke("agentEdit", {{"req", edit_req}});
  ASSERT_TRUE(edited.ok);
  EXPECT_EQ(edited.value["success"], true) << edited.dump();
  EXPECT_EQ(read_file(dir.path() / "a.rs"), "let x = 2;\n");
  // replaceAll is required.
  edit_req.erase("replaceAll");
  auto missing = app.invoke("agentEdit", {{"req", edit_req}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error.find("missing field `replaceAll`"), std::string::npos);
}

TEST(AgentToolCommands, WriteListGlobGrepDelete) {
  TestApp app(false);
  TempDir dir;
  std::string project = dir.path().string();
  auto written = app.invoke("agentWrite", {{"req", {{"filePath", "src/m.py"},
                                                    {"content", "needle = 1\n"},
                                                    {"projectPath", project}}}});
  ASSERT_TRUE(written.ok) << written.error;
  EXPECT_EQ(written.value["success"], true);
  auto listed = app.invoke("agentListDir", {{"projectPath", project}});
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_NE(listed.value["data"].get<std::string>().find("src/"), std::string::npos);
  auto globbed = app.invoke("agentGlob", {{"pattern", "**/*.py"}, {"searchPath", project},
                                          {"resourcesPath", "/ignored"}});
  ASSERT_TRUE(globbed.ok) << globbed.error;
  EXPECT_EQ(globbed.dump(), R"({"success":true,"message":"ok","filenames":["src/m.py"],)"
                            R"("numFiles":1,"truncated":false})");
  auto grepped = app.invoke(
      "agentGrep", {{"req", {{"pattern", "needle"}, {"searchPaths", {project}},
                             {"outputMode", "files_with_matches"}}}});
  ASSERT_TRUE(grepped.ok) << grepped.error;
  EXPECT_EQ(grepped.value["totalFiles"], 1);
  auto bad_limit = app.invoke(
      "agentGrep", {{"req", {{"pattern", "x"}, {"searchPaths", {project}},
                             {"outputMode", "count"}, {"headLimit", 2.5}}}});
  EXPECT_FALSE(bad_limit.ok);
  auto cancel = app.invoke("agentGlobCancel", {{"cancelKey", "none"}});
  ASSERT_TRUE(cancel.ok);
  EXPECT_EQ(cancel.value, false);
  auto deleted = app.invoke("agentDeleteFile", {{"filePath", "src/m.py"}, {"projectPath", project}});
  ASSERT_TRUE(deleted.ok);
  EXPECT_EQ(deleted.dump(), R"({"success":true,"data":"","message":"成功删除文件 m.py"})");
  // Without a project path (absent or null) an absolute path is deleted where it is.
  for (const Json& args : {Json{{"filePath", (dir.path() / "free-1.txt").string()}},
                           Json{{"filePath", (dir.path() / "free-2.txt").string()},
                                {"projectPath", nullptr}}}) {
    std::string name = fs::path(args["filePath"].get<std::string>()).filename().string();
    write_file(dir.path() / name, "x");
    auto freed = app.invoke("agentDeleteFile", args);
    ASSERT_TRUE(freed.ok) << freed.error;
    EXPECT_EQ(freed.dump(), R"({"success":true,"data":"","message":"成功删除文件 )" + name + R"("})");
    EXPECT_FALSE(fs::exists(dir.path() / name));
  }
}

// A NUL in the pattern or a glob is refused with a text that names it, not searched for cut
// ("a" for "a\0b"); the plain search still finds its lines.
TEST(AgentToolCommands, GrepRefusesANulInItsPatternOrAGlob) {
  TestApp app(false);
  TempDir dir;
  write_file(dir.path() / "notes.md", "a\nab\n");
  const std::string project = dir.path().string();
  const std::string refused = "查询失败，失败原因: 搜索参数不能包含 NUL 字符 (\\u0000)";
  const Json requests[] = {
      {{"pattern", std::string("a\0b", 3)}, {"searchPaths", {project}}, {"outputMode", "content"}},
      {{"pattern", "a"}, {"searchPaths", {project}}, {"outputMode", "content"},
       {"globPatterns", {std::string("*.md\0x", 6)}}},
  };
  for (const Json& request : requests) {
    auto grepped = app.invoke("agentGrep", {{"req", request}});
    ASSERT_TRUE(grepped.ok) << grepped.error;
    EXPECT_EQ(grepped.value["success"], false) << grepped.dump();
    EXPECT_EQ(grepped.value["message"], refused);
  }
  auto plain = app.invoke("agentGrep", {{"req", {{"pattern", "ab"}, {"searchPaths", {project}},
                                                 {"outputMode", "content"},
                                                 {"globPatterns", {"*.md"}}}}});
  ASSERT_TRUE(plain.ok) << plain.error;
  EXPECT_EQ(plain.value["success"], true) << plain.dump();
  EXPECT_EQ(plain.value["totalMatches"], 1);
}

}  // namespace
}  // namespace halcyra::agent_tools
