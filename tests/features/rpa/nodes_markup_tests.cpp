// The markup kinds on small documents: tables with nested tables and short rows, texts by
// selector with the 200 cap, document text, links resolved against a base and filtered by
// host, escapes both ways, URL parts and slugs.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/features/rpa/node_fixture.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;

class MarkupNodes : public testing::RpaNodeTest {
 protected:
  MarkupNodes() : RpaNodeTest("exec-markup", "wf-markup1") {}
};

constexpr const char* kTables = R"(<table><tr><th>名</th><th>价</th></tr>
<tr><td> a
   <b>x</b>  y </td><td>1</td></tr><tr><td>short</td></tr>
<tr></tr></table>
<table><tr><td>second<table><tr><td>inner</td></tr></table></td></tr></table>
<table><tr><th></th></tr></table><table><tr></tr></table>)";

TEST_F(MarkupNodes, TablesAndTexts) {
  struct Case {
    Json config;
    Json expected;
  };
  const Case cases[] = {
      {{{"input", kTables}}, Json::parse(R"([["名","价"],["a x y","1"],["short"]])")},
      {{{"input", kTables}, {"index", " "}}, Json::parse(R"([["名","价"],["a x y","1"],["short"]])")},
      {{{"input", kTables}, {"index", 1.5}}, Json::parse(R"([["secondinner","inner"],["inner"]])")},
      {{{"input", kTables}, {"index", 3}}, Json::parse(R"([["inner"]])")},  // the nested one
      {{{"input", kTables}, {"index", 4}}, Json::parse(R"([[""]])")},
      {{{"input", kTables}, {"index", 5}}, "failed: 表格是空的"},
      {{{"input", kTables}, {"index", 6}}, "failed: 没有这个表格"},
      {{{"input", kTables}, {"index", 0.4}}, "failed: 表格序号必须从 1 开始"},
      {{{"input", "<p>none</p>"}}, "failed: 没有这个表格"},
  };
  for (const auto& c : cases) EXPECT_EQ(out("htmlTable", c.config), c.expected) << c.config;
  std::string big = "<table>";
  for (int r = 0; r < 100; ++r) {
    big += "<tr>";
    for (int c = 0; c < 100; ++c) big += "<td>1</td>";
    big += "</tr>";
  }
  EXPECT_EQ(out("htmlTable", {{"input", big + "</table>"}}).size(), 100u);  // exactly 10,000
  EXPECT_EQ(out("htmlTable", {{"input", big + "<tr><td>1</td></tr></table>"}}),
            "failed: 表格超过 10000 格");

  std::string many = "<title>T</title>";
  for (int i = 0; i < 300; ++i) many += "<p class=k> " + std::to_string(i) + " </p><p class=k> </p>";
  Json texts = out("htmlTexts", {{"input", many}, {"css", "p.k"}});
  ASSERT_EQ(texts.size(), 200u);
  EXPECT_EQ(texts[0], "0");
  EXPECT_EQ(texts[199], "199");
  EXPECT_EQ(out("htmlTexts", {{"input", many}, {"css", "title"}}), Json{"T"});
  EXPECT_EQ(out("htmlTexts", {{"input", "<h2>b</h2><h1>a</h1>"}, {"css", "h1, h2"}}), (Json{"b", "a"}));
  EXPECT_EQ(out("htmlTexts", {{"input", "<p>x</p>"}, {"css", " "}}), "failed: CSS 选择器不能为空");
  EXPECT_EQ(out("htmlTexts", {{"input", "<p>x</p>"}, {"css", "p["}}).get<std::string>().rfind(
                "failed: CSS 选择器不合法：", 0),
            0u);
  EXPECT_EQ(out("htmlText", {{"input", "<body><p>a</p><p>b</p></body>"}, {"css", "p"}}), "a\nb");
  EXPECT_EQ(out("htmlText", {{"input", "<body> <p>a</p><p>b</p><script>c</script> </body>"}}), "abc");
  EXPECT_EQ(out("htmlText", {{"input", "<p>a</p>"}, {"css", "p["}}).get<std::string>().rfind(
                "failed: CSS 选择器不合法：", 0),
            0u);
  EXPECT_EQ(out("htmlText", {{"input", std::string(2'000'000, 'a')}}).get<std::string>().size(),
            2'000'000u);
  EXPECT_EQ(out("htmlText", {{"input", std::string(2'000'001, 'a')}}), "failed: HTML 超过 200 万字符");
}

TEST_F(MarkupNodes, LinksWithABaseAndTheSameDomain) {
  const std::string page = R"J(<a href="./a.html">A
     one</a><a href="#top">Top</a><a>no href</a><a href="  ">blank</a>
     <area href="/area"><link href="/link">
     <a href="./a.html">again</a><a href="HTTPS://H.example/Up">caps</a><a href="/y">y</a>
     <a href="https://sub.h.example/z">sub</a><a href="//other.example/w">other</a>
     <a href="mailto:me@x.example">mail</a><a href="javascript:void(0)">js</a>)J";
  EXPECT_EQ(out("htmlLinks", {{"input", page}}),
            Json::parse(R"J([{"text":"A one","url":"./a.html"},{"text":"Top","url":"#top"},
              {"text":"caps","url":"HTTPS://H.example/Up"},{"text":"y","url":"/y"},
              {"text":"sub","url":"https://sub.h.example/z"},{"text":"other","url":"//other.example/w"},
              {"text":"mail","url":"mailto:me@x.example"},{"text":"js","url":"javascript:void(0)"}])J"));
  EXPECT_EQ(out("htmlLinks", {{"input", page}, {"baseUrl", " https://h.example/dir/page "},
                              {"sameDomain", true}}),
            Json::parse(R"J([{"text":"A one","url":"https://h.example/dir/a.html"},
              {"text":"Top","url":"https://h.example/dir/page#top"},
              {"text":"caps","url":"https://h.example/Up"},{"text":"y","url":"https://h.example/y"},
              {"text":"mail","url":"mailto:me@x.example"},{"text":"js","url":"javascript:void(0)"}])J"));
  EXPECT_EQ(out("htmlLinks", {{"input", page}, {"baseUrl", "dir/page"}}).get<std::string>().rfind(
                "failed: 基准网址不合法：", 0),
            0u);
  std::string lots;
  for (int i = 0; i < 250; ++i) lots += "<a href=\"/p" + std::to_string(i) + "\">" + std::to_string(i) + "</a>";
  EXPECT_EQ(out("htmlLinks", {{"input", lots}}).size(), 200u);
}

TEST_F(MarkupNodes, EscapesUrlPartsAndSlugs) {
  struct Case {
    const char* kind;
    Json config;
    Json expected;
  };
  const Case cases[] = {
      {"htmlEscape", {{"input", "& < > \" ' &amp;"}}, "&amp; &lt; &gt; &quot; &#39; &amp;amp;"},
      {"htmlUnescape", {{"input", "&lt;b&gt;"}}, "<b>"},
      {"htmlUnescape", {{"input", "&#20013;&#x6587;&#X4E2D;&#+65;"}}, "中文中A"},
      {"htmlUnescape", {{"input", "&copy; AT&T &amp;amp; &AMP; &#; &#x; &#-5; &#0; &#xD800; &#x110000;"}},
       "&copy; AT&T &amp; &AMP; &#; &#x; &#-5; &#0; &#xD800; &#x110000;"},
      {"htmlUnescape", {{"input", "&quot;&apos;&#12345678901;&&lt;"}}, "\"'&#12345678901;&<"},
      {"htmlUnescape", {{"input", "&aaaaaaaaaaaa;&lt;"}}, "&aaaaaaaaaaaa;<"},
      {"urlParts", {{"url", "https://h/a/b?x=1#top"}},
       Json::parse(R"({"scheme":"https","host":"h","port":443,"path":"/a/b","query":"x=1"})")},
      {"urlParts", {{"url", "http://h:8080"}},
       Json::parse(R"({"scheme":"http","host":"h","port":8080,"path":"/","query":""})")},
      {"urlParts", {{"url", "http://h:80/"}},
       Json::parse(R"({"scheme":"http","host":"h","port":80,"path":"/","query":""})")},
      {"urlParts", {{"url", "mailto:someone"}},
       Json::parse(R"({"scheme":"mailto","host":"","port":null,"path":"someone","query":""})")},
      {"urlParts", {{"url", " "}}, "failed: 网址不能为空"},
      {"textSlug", {{"input", "  Hello,   World!  "}}, "hello-world"},
      {"textSlug", {{"input", "A & B"}}, "a--b"},
      {"textSlug", {{"input", "Ab Cd"}, {"separator", "_"}, {"lowercase", false}}, "Ab_Cd"},
      {"textSlug", {{"input", "Über 北京 ٣ x-y"}}, "über-北京-٣-x-y"},
      {"textSlug", {{"input", "x"}, {"separator", "123456789"}}, "failed: 分隔符超过 8 个字符"},
      {"textFuzzy", {{"input", "ABC"}, {"text2", "abc "}}, 1},
      {"textFuzzy", {{"input", "hello"}, {"text2", "hello world"}}, 0.85},
      {"textFuzzy", {{"input", ""}, {"text2", "x"}}, 0},
      {"textFuzzy", {{"input", "abcd"}, {"text2", "abce"}}, 0.4 * (4.0 / 4) + 0.6 * (3.0 / 5)},
      {"textFuzzy", {{"input", "abc"}, {"text2", "cab"}}, 1},
      {"textFuzzy", {{"input", "ÄBC"}, {"text2", "äbc"}}, 1},
      {"textLexical", {{"input", "!?,"}, {"text2", "a"}}, 0},
      {"textLexical", {{"input", "a b"}, {"text2", "a b"}}, 2 * (1 + std::log(2.0)) / (1 + std::log(3.0))},
      {"textLexical", {{"input", "Hello, 世界 x2 café"}, {"text2", "hello 世 世 caf"}},
       ((1 + std::log(2.0)) + (1 + std::log(3.0)) + (1 + std::log(2.0))) / (1 + std::log(5.0))},
  };
  for (const auto& c : cases) EXPECT_EQ(out(c.kind, c.config), c.expected) << c.kind << " " << c.config;
  EXPECT_EQ(out("urlParts", {{"url", "dir/page"}}).get<std::string>().rfind("failed: 网址不合法：", 0), 0u);
  EXPECT_EQ(out("textSlug", {{"input", std::string(300, 'a')}}).get<std::string>().size(), 200u);
}

TEST_F(MarkupNodes, MarkdownBothWays) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case to_markdown[] = {
      {"", ""},
      {"plain words", ""},
      {"<p>Hello</p>", "Hello"},
      {"<div>Hello</div>", ""},
      {"<div><p>Hello</p></div>", "Hello"},
      {"<h2>Title</h2><p>x</p>", "## Title\n\nx"},
      {"<p>a<br>b</p>", "a\nb"},
      {"<ol><li>a</li><li>b</li></ol>", "1. a\n2. b"},
      {"<ul><li>x <b>y</b></li>text<p>no</p></ul>", "- x **y**"},
      {"<p><a>t</a> <a href=/u><i>i</i></a> <img alt=A src=s.png> <code>a<b>c</b></code></p>",
       "[t]() [*i*](/u) ![A](s.png) `ac`"},
      {"<head><title>T</title></head><script>s()</script><p>in <script>k</script></p>", "in k"},
      {"<p>one\ntwo</p>", "one\ntwo"},
      {"<blockquote><p>a</p><p>b<br>c</p></blockquote>", "> ab\n> c"},
      {"<pre>x < y\n  z</pre>", "```\nx < y\n  z\n```"},
      {"<ul><li>a<ul><li>b</li></ul></li></ul>", "- ab"},
      {"<table><tr><th>a</th><th>b</th></tr><tr><td>1</td></tr><tr></tr><tr><td> p|q </td></tr></table>",
       "| a | b |\n| --- | --- |\n| 1 |  |\n| p\\|q |  |"},
      {"<h7>x</h7><h6>six</h6>", "###### six"},
  };
  for (const auto& c : to_markdown)
    EXPECT_EQ(out("htmlMarkdown", {{"input", c.input}}), c.expected) << c.input;

  const Case to_html[] = {
      {"", ""},
      {"# Title", "<h1>Title</h1>"},
      {"#Title", "<p>#Title</p>"},
      {"####### x", "<p>####### x</p>"},
      {"a\nb", "<p>a b</p>"},
      {"- a\r\n* b\n\n1. x\n22. y", "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n<ol>\n<li>x</li>\n<li>y</li>\n</ol>"},
      {"-", "<p>-</p>"},
      {"a < b \" 'c'", "<p>a &lt; b &quot; 'c'</p>"},
      {"[x](javascript:alert(1)) [y](/a b) [z](https://h/?a=\"1\")", "<p>[x](javascript:alert(1)) [y](/a b) [z](https://h/?a=&quot;1&quot;)</p>"},
      {"![i](/p.png) [**t**](#top)", "<p>!<a href=\"/p.png\">i</a> <a href=\"#top\">**t**</a></p>"},
      {"**a `c` *e***", "<p><strong>a <code>c</code> *e</strong>*</p>"},
      {"**a *e* b**", "<p><strong>a <em>e</em> b</strong></p>"},
      {"**x", "<p><em></em>x</p>"},
      {"a*b", "<p>a*b</p>"},
      {"a*b*", "<p>a<em>b</em></p>"},
      {"a*", "<p>a*</p>"},
      {"> q1\n>\n> q2\nafter", "<blockquote><p>q1  q2</p></blockquote>\n<p>after</p>"},
      {"```js\n  <x>\n\n```\n# H", "<pre><code>  &lt;x&gt;</code></pre>\n<h1>H</h1>"},
      {"```\nopen\n# not a heading", "<pre><code>open\n# not a heading</code></pre>"},
      {"para\n# head\n_u_ ---", "<p>para</p>\n<h1>head</h1>\n<p>_u_ ---</p>"},
  };
  for (const auto& c : to_html) EXPECT_EQ(out("markdownHtml", {{"input", c.input}}), c.expected) << c.input;

  // 100,000 nested elements: converted without the stack growing per level.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<span>";
  deep += "<p>deep</p>";
  EXPECT_EQ(out("htmlMarkdown", {{"input", deep}}), "deep");
  EXPECT_EQ(out("markdownHtml", {{"input", std::string(2'000'001, 'a')}}), "failed: Markdown 超过 200 万字符");
}

}  // namespace
}  // namespace halcyra::rpa
