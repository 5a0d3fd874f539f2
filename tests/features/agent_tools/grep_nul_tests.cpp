// Grep's pattern, globs, type and paths (and the file finder's pattern) reach ripgrep whole or
// not at all: a NUL in any of them is refused with the search's own text, and ripgrep is never
// started (a stand-in in the
// resource folder notes each start before it hands over to the real ripgrep).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "features/agent_tools/glob_tool.hpp"
#include "features/agent_tools/grep_tool.hpp"
#include "features/search/ripgrep.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::agent_tools {
namespace {

namespace fs = std::filesystem;
using namespace halcyra::testing;
using namespace std::string_literals;

TEST(GrepNul, ANulAnywhereIsRefusedAndRipgrepNeverStarts) {
  TempDir dir;
  const fs::path project = dir.path() / "project";
  write_file(project / "notes.md", "a\nab\nanother line\n");
  // The resource folder of a stand-in ripgrep that marks its start, then runs the real one.
  const std::string real =
      search::resolve_ripgrep_binary({TEST_RESOURCE_DIR, std::nullopt, std::nullopt, std::nullopt});
  const fs::path resources = dir.path() / "resources-root";
  const fs::path marker = dir.path() / "ripgrep-started";
  const fs::path stand_in = fs::path(real).lexically_relative(TEST_RESOURCE_DIR);
  fs::create_directories((resources / stand_in).parent_path());
  std::ofstream(resources / stand_in)
      << "#!/bin/sh\n: >> '" << marker.string() << "'\nexec '" << real << "' \"$@\"\n";
  fs::permissions(resources / stand_in, fs::perms::owner_all);

  auto request = [&] {
    AgentGrepRequest r;
    r.pattern = "a";
    r.search_paths = {project.string()};
    r.output_mode = "content";
    r.resources_path = resources.string();
    return r;
  };
  struct Case {
    const char* place;
    std::function<void(AgentGrepRequest&)> plant;
  };
  const Case cases[] = {
      {"pattern", [](AgentGrepRequest& r) { r.pattern = "a\0b"s; }},
      {"glob", [](AgentGrepRequest& r) { r.glob_patterns = std::vector{"*.md\0x"s}; }},
      {"type", [](AgentGrepRequest& r) { r.type_name = "m\0d"s; }},
      {"path", [&](AgentGrepRequest& r) { r.search_paths = {project.string() + "\0/x"s}; }},
      {"second path", [&](AgentGrepRequest& r) { r.search_paths.push_back("b\0"s); }},
      {"size limit", [](AgentGrepRequest& r) { r.max_file_size = "1\0M"s; }},
  };
  const std::string refused = "查询失败，失败原因: "s + search::kNulInPatternText;
  for (const char* mode : {"content", "files_with_matches", "count"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode) + ", a NUL in the " + c.place);
      AgentGrepRequest r = request();
      r.output_mode = mode;
      c.plant(r);
      ReadStateMap states;
      AgentGrepResult result = grep_search(states, r);
      EXPECT_FALSE(result.success);
      EXPECT_EQ(result.message, refused);
      EXPECT_TRUE(result.matched_files.empty());
      EXPECT_FALSE(fs::exists(marker));
    }
  }
  // The file finder's pattern goes to the same ripgrep, and is refused the same way.
  GlobSearches searches;
  const search::RipgrepRuntimePaths stand_in_location{resources.string(), std::nullopt,
                                                      std::nullopt, std::nullopt};
  EXPECT_EQ(glob_search_core(searches, "*.md\0x"s, project.string(), std::nullopt, std::nullopt,
                             stand_in_location)
                .message,
            refused);
  EXPECT_FALSE(fs::exists(marker));
  // Without a NUL the same search runs ripgrep and finds its lines.
  ReadStateMap states;
  AgentGrepResult found = grep_search(states, request());
  ASSERT_TRUE(found.success) << found.message;
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(found.total_matches, 3);
  AgentGrepResult globbed = [&] {
    AgentGrepRequest r = request();
    r.pattern = "ab";
    r.glob_patterns = std::vector{"*.md"s};
    return grep_search(states, r);
  }();
  ASSERT_EQ(globbed.matched_files.size(), 1u) << globbed.message;
  EXPECT_EQ(globbed.matched_files[0].matches.at(0).line_content, "ab");
}

}  // namespace
}  // namespace halcyra::agent_tools
