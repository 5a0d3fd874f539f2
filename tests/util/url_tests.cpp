// URL parsing, serialisation, resolution, origins and form encoding as browsers do them.
#include <gtest/gtest.h>

#include "util/url.hpp"

namespace halcyra::util {
namespace {

struct ParseCase {
  const char* input;
  const char* base;  // nullptr: absolute parse
  const char* href;  // nullptr: the parse fails
};

// Shows a case by its texts in failure messages and test listings.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << '"' << c.input << "\" on " << (c.base ? c.base : "(none)");
}

class UrlParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UrlParse, SerialisesAsBrowsersDo) {
  const ParseCase& c = GetParam();
  std::optional<Url> base;
  if (c.base) base = parse_url(c.base);
  auto url = try_parse_url(c.input, base ? &*base : nullptr);
  if (!c.href) {
    EXPECT_FALSE(url.has_value()) << c.input << " parsed as " << url->href();
    return;
  }
  ASSERT_TRUE(url.has_value()) << c.input;
  EXPECT_EQ(url->href(), c.href);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParse,
    ::testing::Values(
        // Normalisation of absolute URLs.
        ParseCase{"http://example.com", nullptr, "http://example.com/"},
        ParseCase{"HTTP://EXAMPLE.com:80/a/./b/../c", nullptr, "http://example.com/a/c"},
        ParseCase{"  wss://h:443/x?y=1#f  ", nullptr, "wss://h/x?y=1#f"},
        ParseCase{"ws://127.0.0.1:8080", nullptr, "ws://127.0.0.1:8080/"},
        ParseCase{"http://h/a b?c d#e f", nullptr, "http://h/a%20b?c%20d#e%20f"},
        ParseCase{"https://h/?q='x'", nullptr, "https://h/?q=%27x%27"},
        ParseCase{"http://user:p@ss@h/", nullptr, "http://user:p%40ss@h/"},
        ParseCase{"http:\\\\h\\a\\b", nullptr, "http://h/a/b"},
        ParseCase{"http://h/%2e%2E/x", nullptr, "http://h/x"},
        ParseCase{"http://h/é", nullptr, "http://h/%C3%A9"},
        // Hosts: IPv4 forms, IPv6 compression, lower case.
        ParseCase{"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
        ParseCase{"http://2130706433/", nullptr, "http://127.0.0.1/"},
        ParseCase{"http://[0:0:0:0:0:0:0:1]:8080/", nullptr, "http://[::1]:8080/"},
        ParseCase{"http://[2001:db8:0:0:1:0:0:1]/", nullptr, "http://[2001:db8::1:0:0:1]/"},
        ParseCase{"http://[::ffff:1.2.3.4]/", nullptr, "http://[::ffff:102:304]/"},
        // Non-special and opaque URLs.
        ParseCase{"mailto:Someone@Example.com", nullptr, "mailto:Someone@Example.com"},
        ParseCase{"foo://Host/p", nullptr, "foo://Host/p"},
        ParseCase{"file:///tmp/a", nullptr, "file:///tmp/a"},
        // Failures.
        ParseCase{"example.com/path", nullptr, nullptr},
        ParseCase{"http://", nullptr, nullptr},
        ParseCase{"http://h:99999/", nullptr, nullptr},
        ParseCase{"http://h:8a/", nullptr, nullptr},
        ParseCase{"http://1.2.3.256/", nullptr, nullptr},
        ParseCase{"http://[::1/", nullptr, nullptr},
        ParseCase{"http://a b/", nullptr, nullptr},
        ParseCase{"http://ex%41mple.com/", nullptr, "http://example.com/"},
        // Relative references against a base.
        ParseCase{"/next", "http://h:8/a/b?q", "http://h:8/next"},
        ParseCase{"../up", "http://h/a/b/c", "http://h/a/up"},
        ParseCase{"sib", "http://h/a/b", "http://h/a/sib"},
        ParseCase{"?x=1", "http://h/a/b?q", "http://h/a/b?x=1"},
        ParseCase{"#frag", "http://h/a?q", "http://h/a?q#frag"},
        ParseCase{"//other:9/p", "https://h/a", "https://other:9/p"},
        ParseCase{"", "http://h/a?q#f", "http://h/a?q"},
        ParseCase{"https://x/y", "http://h/a", "https://x/y"},
        ParseCase{"../../../../z", "http://h/a/b", "http://h/z"},
        ParseCase{"x", "mailto:a", nullptr}));

TEST(UrlOrigin, ComparesSchemeHostAndDefaultPort) {
  EXPECT_TRUE(same_origin(parse_url("https://h/a"), parse_url("https://h:443/b")));
  EXPECT_FALSE(same_origin(parse_url("https://h/a"), parse_url("http://h/a")));
  EXPECT_FALSE(same_origin(parse_url("http://h:81/"), parse_url("http://h/")));
  EXPECT_FALSE(same_origin(parse_url("mailto:a"), parse_url("mailto:a")));
  EXPECT_EQ(parse_url("http://H:8080/x?y").origin(), "http://h:8080");
  EXPECT_EQ(parse_url("data:text/plain,x").origin(), "null");
}

TEST(UrlForm, EncodesBytesAndAppendsPairsAfterAnExistingQuery) {
  EXPECT_EQ(form_urlencode("a b*-._~!'é"), "a+b*-._%7E%21%27%C3%A9");
  Url url = parse_url("wss://h/s?x=1#frag");
  append_query_pairs(url, {{"token", "t k"}, {"use_tool_calls", "false"}});
  EXPECT_EQ(url.href(), "wss://h/s?x=1&token=t+k&use_tool_calls=false#frag");
  Url bare = parse_url("ws://h");
  append_query_pairs(bare, {{"a", ""}});
  EXPECT_EQ(bare.href(), "ws://h/?a=");
}

TEST(UrlForm, ParsesQueryPairsWithPlusAndPercent) {
  auto pairs = parse_query_pairs("a=1+2&b=%E4%B8%AD&c&&d=x%3Dy");
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "1 2"}));
  EXPECT_EQ(pairs[1].second, "中");
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", ""}));
  EXPECT_EQ(pairs[3].second, "x=y");
}

TEST(UrlErrors, SayWhyAParseFailed) {
  try {
    parse_url("no-scheme");
    FAIL();
  } catch (const UrlError& e) {
    EXPECT_STREQ(e.what(), "relative URL without a base");
  }
  EXPECT_THROW(parse_url("http://h:70000/"), UrlError);
}

}  // namespace
}  // namespace halcyra::util
