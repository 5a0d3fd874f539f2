#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "features/search/match_line.hpp"
#include "json/json.hpp"

namespace halcyra::search {
namespace {

// The same event read through a JSON tree, as a general reader sees it.
struct TreeReading {
  std::string path, lines;
  std::optional<std::int64_t> line_number;
  std::int64_t absolute_offset = 0;
  std::vector<RipgrepSubmatch> submatches;
};

TreeReading read_tree(std::string_view line) {
  json::Json v = json::parse(line);
  const json::Json& d = v.at("data");
  TreeReading r;
  r.path = d.at("path").at("text").get<std::string>();
  r.lines = d.at("lines").at("text").get<std::string>();
  if (!d.at("line_number").is_null()) r.line_number = d.at("line_number").get<std::int64_t>();
  r.absolute_offset = d.at("absolute_offset").get<std::int64_t>();
  for (const auto& s : d.at("submatches"))
    r.submatches.push_back({s.at("match").at("text").get<std::string>(),
                            s.at("start").get<std::int64_t>(), s.at("end").get<std::int64_t>()});
  return r;
}

void expect_same_as_tree(std::string_view line, const RipgrepMatchLine& m) {
  TreeReading t = read_tree(line);
  EXPECT_EQ(m.path, t.path) << line;
  EXPECT_EQ(m.lines, t.lines) << line;
  EXPECT_EQ(m.line_number, t.line_number) << line;
  EXPECT_EQ(m.absolute_offset, t.absolute_offset) << line;
  ASSERT_EQ(m.submatch_count, t.submatches.size()) << line;
  for (std::size_t i = 0; i < t.submatches.size(); ++i) {
    EXPECT_EQ(m.submatches[i].text, t.submatches[i].text) << line;
    EXPECT_EQ(m.submatches[i].start, t.submatches[i].start) << line;
    EXPECT_EQ(m.submatches[i].end, t.submatches[i].end) << line;
  }
}

TEST(RipgrepMatchLine, ReadsRipgrepsOwnFormLikeATreeAndLeavesTheRestToIt) {
  struct Case {
    const char* line;
    bool scanned;  // read in place; else left to the general reader
  };
  const Case cases[] = {
      {R"({"type":"match","data":{"path":{"text":"./a/b.txt"},"lines":{"text":"x foo y\n"},"line_number":3,"absolute_offset":17,"submatches":[{"match":{"text":"foo"},"start":2,"end":5}]}})",
       true},
      // escapes, several submatches, no line number, no submatches
      {R"({"type":"match","data":{"path":{"text":"./q\"t\\s.txt"},"lines":{"text":"\tfoo \"foo\"\r\n"},"line_number":null,"absolute_offset":0,"submatches":[{"match":{"text":"foo"},"start":1,"end":4},{"match":{"text":"foo"},"start":6,"end":9}]}})",
       true},
      {R"({"type":"match","data":{"path":{"text":"./a"},"lines":{"text":"a\/b\b\f"},"line_number":1,"absolute_offset":9223372036854775807,"submatches":[]}})",
       true},
      // a Unicode escape, bytes instead of text, another member order, white space, a
      // fraction, a number past 64 bits, a line cut short, something after the event
      {R"({"type":"match","data":{"path":{"text":"./a"},"lines":{"text":"\u0000foo"},"line_number":1,"absolute_offset":0,"submatches":[]}})",
       false},
      {R"({"type":"match","data":{"path":{"bytes":"Li9h/w=="},"lines":{"text":"foo"},"line_number":1,"absolute_offset":0,"submatches":[]}})",
       false},
      {R"({"data":{"path":{"text":"./a"},"lines":{"text":"foo"},"line_number":1,"absolute_offset":0,"submatches":[]},"type":"match"})",
       false},
      {R"({"type": "match","data":{"path":{"text":"./a"},"lines":{"text":"foo"},"line_number":1,"absolute_offset":0,"submatches":[]}})",
       false},
      {R"({"type":"match","data":{"path":{"text":"./a"},"lines":{"text":"foo"},"line_number":1.5,"absolute_offset":0,"submatches":[]}})",
       false},
      {R"({"type":"match","data":{"path":{"text":"./a"},"lines":{"text":"foo"},"line_number":18446744073709551615,"absolute_offset":0,"submatches":[]}})",
       false},
      {R"({"type":"match","data":{"path":{"text":"./a"},"lines":{"text":"foo"},"line_number":1,"absolute_offset":0,"submatches":[{"match":{"text":"foo"},"start":0,"end":3})",
       false},
      {R"({"type":"match","data":{"path":{"text":"./a"},"lines":{"text":"foo"},"line_number":1,"absolute_offset":0,"submatches":[]}},)",
       false},
      {R"({"type":"begin","data":{"path":{"text":"./a"}}})", false},
  };
  RipgrepMatchLine m;  // one object for every line, as a reader keeps it
  for (const auto& c : cases) {
    EXPECT_EQ(scan_ripgrep_match_line(c.line, m), c.scanned) << c.line;
    if (c.scanned) expect_same_as_tree(c.line, m);
  }
}

TEST(RipgrepMatchLine, OnlyLinesOfAnotherTypeAreNotMatches) {
  EXPECT_TRUE(may_be_ripgrep_match(R"({"type":"match","data":{}})"));
  EXPECT_TRUE(may_be_ripgrep_match(R"({"data":{},"type":"begin"})"));  // another order: read it
  EXPECT_TRUE(may_be_ripgrep_match(R"({"ty)"));
  EXPECT_FALSE(may_be_ripgrep_match(R"({"type":"begin","data":{}})"));
  EXPECT_FALSE(may_be_ripgrep_match(R"({"type":"matches","data":{}})"));
  EXPECT_FALSE(may_be_ripgrep_match(R"({"type":"summary","data":{}})"));
}

}  // namespace
}  // namespace halcyra::search
