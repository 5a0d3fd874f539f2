// The agent's file commands take the project folder as given: "proj " is another folder than
// "proj", so a command on the one never reads, writes or deletes the other's files. And the
// Write refuses a named pipe or a device at the name, which stays what it was.
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/file_fixture.hpp"
#include "tests/support/special_files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::agent_tools {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace halcyra::testing;

TEST(AgentProjectAsGiven, ACommandOnTheBlankTwinLeavesThePlainProjectAsItWas) {
  TestApp app(false);
  TempDir dir;
  struct Twins {
    const char* plain;
    const char* given;
  };
  const Twins twins[] = {{"proj", "proj "}, {"proj", " proj"}, {"proj", "proj\t"}};
  for (const auto& t : twins) {
    SCOPED_TRACE(std::string("[") + t.given + "]");
    const fs::path plain = dir.path() / t.plain, given = dir.path() / t.given;
    fs::remove_all(plain);
    fs::remove_all(given);
    fs::create_directories(plain);
    fs::create_directories(given);
    write_file(plain / "f.txt", "plain");
    write_file(plain / "only-plain.py", "p");
    write_file(given / "f.txt", "given");
    write_file(given / "only-given.py", "g");
    const std::string project = given.string();

    // (command, arguments, what the project as given holds afterwards)
    struct Step {
      const char* command;
      Json args;
      std::function<void()> then;
    };
    const Step steps[] = {
        {"agentWrite",
         Json{{"req", {{"filePath", "f.txt"}, {"content", "written"}, {"projectPath", project}}}},
         [&] { EXPECT_EQ(read_file(given / "f.txt"), "written"); }},
        {"agentReadFile", Json{{"filePath", (given / "f.txt").string()}}, [] {}},
        {"agentEdit",
         Json{{"req",
           {{"projectPath", project}, {"filePath", "f.txt"}, {"oldString", "written"},
            {"newString", "edited"}, {"replaceAll", false}}}},
         [&] { EXPECT_EQ(read_file(given / "f.txt"), "edited"); }},
        {"agentListDir", Json{{"projectPath", project}}, [] {}},
        {"agentDeleteFile", Json{{"filePath", "f.txt"}, {"projectPath", project}},
         [&] { EXPECT_FALSE(fs::exists(given / "f.txt")); }},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.command);
      auto answer = app.invoke(step.command, step.args);
      ASSERT_TRUE(answer.ok) << answer.error;
      if (answer.value.is_object() && answer.value.contains("success")) {
        EXPECT_EQ(answer.value["success"], true) << answer.dump();
      }
      if (std::string(step.command) == "agentListDir") {
        const std::string listing = answer.value["data"].get<std::string>();
        EXPECT_NE(listing.find("only-given.py"), std::string::npos) << listing;
        EXPECT_EQ(listing.find("only-plain.py"), std::string::npos) << listing;
      }
      step.then();
      EXPECT_EQ(read_file(plain / "f.txt"), "plain");
      EXPECT_EQ(read_file(plain / "only-plain.py"), "p");
    }
  }
  // White space alone is still no project.
  auto blank = app.invoke(
      "agentWrite", {{"req", {{"filePath", "f.txt"}, {"content", "x"}, {"projectPath", "  "}}}});
  ASSERT_TRUE(blank.ok) << blank.error;
  EXPECT_EQ(blank.value["error"], "相对路径需要提供writeArgs.project_path参数");
}

TEST(AgentProjectAsGiven, TheWriteRefusesAPipeOrADeviceAndLeavesItAsItWas) {
  TestApp app(false);
  TempDir dir;
  const fs::path pipe = dir.path() / "pipe", device = dir.path() / "null";
  const std::vector<testing::SpecialFile> cases = testing::make_pipe_and_device(pipe, device);
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    for (bool in_project : {true, false}) {
      SCOPED_TRACE(c.entry.string() + (in_project ? " in the project" : " by its path"));
      Json req = {{"content", "data"}};
      if (in_project) {
        req["filePath"] = c.entry.filename().string();
        req["projectPath"] = dir.path().string();
      } else {
        req["filePath"] = c.entry.string();
        req["projectPath"] = "";
      }
      auto answer = app.invoke("agentWrite", {{"req", req}});
      ASSERT_TRUE(answer.ok) << answer.error;
      EXPECT_EQ(answer.value["success"], false) << answer.dump();
      EXPECT_EQ(answer.value["error"], c.kind) << answer.dump();
      // An edit that would make the file anew is refused the same way.
      Json edit = {{"filePath", req["filePath"]}, {"projectPath", req["projectPath"]},
                   {"oldString", ""}, {"newString", "x"}, {"replaceAll", false}};
      auto edited = app.invoke("agentEdit", {{"req", edit}});
      ASSERT_TRUE(edited.ok) << edited.error;
      EXPECT_EQ(edited.value["success"], false) << edited.dump();
      EXPECT_NE(edited.dump().find(c.kind), std::string::npos) << edited.dump();
      ASSERT_TRUE(testing::kept_as_made(c));
    }
  }
}

}  // namespace
}  // namespace halcyra::agent_tools
