#include "util/error.hpp"
#include "util/glob.hpp"

#include <gtest/gtest.h>

namespace halcyra::util {
namespace {

struct GlobCase {
  const char* glob;
  const char* path;
  bool matches;
};

TEST(Glob, MatchesWholePathsWithRipgrepSemantics) {
  const GlobCase cases[] = {
      {"*.md", "a.md", true},
      {"*.md", "notes/a.md", true},  // "*" crosses "/" by default
      {"*.md", "a.MD", false},       // case-sensitive
      {"**/node_modules", "node_modules", true},
      {"**/node_modules", "a/b/node_modules", true},
      {"**/node_modules", "a/node_modules/x", false},
      {"**/node_modules/**", "node_modules/x", true},
      {"**/node_modules/**", "a/node_modules/b/c.js", true},
      {"**/node_modules/**", "node_modules", false},
      {"**/node_modules/**", "a/my_node_modules/x", false},
      {"build/**", "build/x/y", true},
      {"build/**", "build", false},
      {"build/**", "a/build/x", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"**", "any/thing", true},
      {"a**b", "a/x/b", true},  // "**" not at a component edge is a plain "*"
      {"?.txt", "é.txt", true},
      {"?.txt", "ab.txt", false},
      {"[abc].rs", "b.rs", true},
      {"[!abc].rs", "b.rs", false},
      {"[!abc].rs", "d.rs", true},
      {"[a-c]x", "cx", true},
      {"[]]x", "]x", true},
      {"[*]", "*", true},
      {"*.{js,ts}", "src/a.ts", true},
      {"*.{js,ts}", "src/a.rs", false},
      {"{a,b/{c,d}}.x", "b/d.x", true},
      {"\\*.md", "*.md", true},
      {"\\*.md", "a.md", false},
      {"**/*.min.js", "dist/app.min.js", true},
      {"**/*.min.js", "app.min.js", true},
  };
  for (const auto& c : cases) {
    Glob glob = Glob::compile(c.glob);
    EXPECT_EQ(glob.matches(c.path), c.matches) << c.glob << " against " << c.path;
  }
}

TEST(Glob, RefusesMalformedPatterns) {
  for (const char* bad : {"[abc", "{a,b", "a}", "x\\", "[z-a]"}) {
    try {
      Glob::compile(bad);
      ADD_FAILURE() << bad << " compiled";
    } catch (const Error& e) {
      EXPECT_STRNE(e.what(), "") << bad;
    }
  }
}

TEST(Glob, OptionsForLiteralSeparatorAndCase) {
  GlobOptions separate;
  separate.literal_separator = true;
  auto star = Glob::compile("*.md", separate);
  EXPECT_TRUE(star.matches("a.md"));
  EXPECT_FALSE(star.matches("x/a.md"));
  auto deep = Glob::compile("**/*.md", separate);
  EXPECT_TRUE(deep.matches("x/y/a.md"));

  GlobOptions fold;
  fold.case_insensitive = true;
  EXPECT_TRUE(Glob::compile("*.MD", fold).matches("a.md"));
  EXPECT_TRUE(Glob::compile("[A-C].x", fold).matches("b.x"));
}

TEST(Glob, PathologicalPatternStaysBounded) {
  auto glob = Glob::compile("*a*a*a*a*a*a*a*a*a*a*a*b");
  std::string path(4000, 'a');
  EXPECT_FALSE(glob.matches(path));
  EXPECT_TRUE(glob.matches(path + "b"));
}

TEST(GlobSet, MatchesWhenAnyGlobDoes) {
  GlobSet set;
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.matches("a"));
  EXPECT_TRUE(set.add("**/dist/**"));
  EXPECT_FALSE(set.add("[oops"));
  EXPECT_TRUE(set.add("*.log"));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.matches("x/dist/a.js"));
  EXPECT_TRUE(set.matches("server.log"));
  EXPECT_FALSE(set.matches("src/main.rs"));
}

}  // namespace
}  // namespace halcyra::util
