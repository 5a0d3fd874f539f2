// The HTML layer: a browser's parse of loose markup, names from the source for elements the
// parser does not know (EPUB navigation), the selector matcher's cases and refusals, markup
// written back, and depth that must not reach the stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/system/html.hpp"
#include "util/error.hpp"

namespace halcyra::platform {
namespace {

constexpr const char* kPage = R"(<!doctype html>
<html><head><title>T &amp; T</title></head><body>
<nav id="toc" class="menu main"><ol>
  <li id="l1"><a id="a1" href="ch1.xhtml" class="x">One</a></li>
  <li id="l2"><a id="a2" href="https://example.org/ch2.html" lang="en-GB">Two</a>
    <ol><li id="l3"><a id="a3" href="ch2.xhtml#s1" data-kind="sub part">Two.1</a></li></ol></li>
</ol></nav>
<h1 id="h1">Head</h1><h3 id="h3">Third</h3>
<p id="p1">a <b id="b1">bold</b> <i>it</i></p>
</body></html>)";

std::string ids(const std::vector<const HtmlNode*>& nodes) {
  std::string out;
  for (const HtmlNode* node : nodes) {
    if (!out.empty()) out += ' ';
    const std::string* id = node->attribute("id");
    out += id ? *id : "<" + node->tag + ">";
  }
  return out;
}

TEST(HtmlDocument, ParsesLooseMarkupAsABrowserDoes) {
  auto doc = HtmlDocument::parse("<P CLASS=Lead>one<b>two</P>three");
  ASSERT_NE(doc.first("html"), nullptr);
  ASSERT_NE(doc.first("head"), nullptr);
  const HtmlNode* body = doc.first("body");
  ASSERT_NE(body, nullptr);
  const HtmlNode* p = doc.select_first("p");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->tag, "p");
  ASSERT_NE(p->attribute("class"), nullptr);
  EXPECT_EQ(*p->attribute("class"), "Lead");
  EXPECT_EQ(p->parent, body);
  EXPECT_EQ(p->text_content(), "onetwo");
  EXPECT_EQ(body->text_content(), "onetwothree");  // the unclosed <b> carries on past </p>

  auto page = HtmlDocument::parse(kPage);
  EXPECT_EQ(page.first("title")->text_content(), "T & T");
}

TEST(HtmlDocument, KeepsNamesTheParserDoesNotKnow) {
  auto doc = HtmlDocument::parse(
      "<navMap><navPoint id=\"n1\"><navLabel><text>Chapter 1</text></navLabel>"
      "<content src=\"c1.html\"></content></navPoint></navMap>");
  auto points = doc.select("navpoint");
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(*points[0]->attribute("id"), "n1");
  const HtmlNode* label = doc.select_first("navPoint navLabel text");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text_content(), "Chapter 1");
  const HtmlNode* content = doc.select_first("navpoint > content");
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(*content->attribute("src"), "c1.html");
}

TEST(CssSelector, SelectsInDocumentOrder) {
  auto doc = HtmlDocument::parse(kPage);
  struct Case {
    const char* selector;
    const char* ids;
  };
  const Case cases[] = {
      {"nav a", "a1 a2 a3"},
      {"a", "a1 a2 a3"},
      {"A", "a1 a2 a3"},
      {"nav > ol > li > a", "a1 a2"},
      {"#toc>ol>li", "l1 l2"},
      {"li li a", "a3"},
      {"ol ol", "<ol>"},
      {".menu", "toc"},
      {"nav.main.menu", "toc"},
      {"nav.main.other", ""},
      {".x, #h3", "a1 h3"},
      {"h1, h2, h3, h4", "h1 h3"},
      {"h3, h1", "h1 h3"},  // document order, not group order
      {"#a2", "a2"},
      {"a#a2.x", ""},
      {"[lang]", "a2"},
      {"[href=ch1.xhtml]", "a1"},
      {"a[href=\"ch1.xhtml\"]", "a1"},
      {"a[href^='https:']", "a2"},
      {"a[href$=\".xhtml\"]", "a1"},
      {"a[href*=xhtml]", "a1 a3"},
      {"a[data-kind~=part]", "a3"},
      {"a[data-kind~=par]", ""},
      {"a[lang|=en]", "a2"},
      {"a[href^='']", ""},
      {"p > *", "b1 <i>"},
      {"body > *", "toc h1 h3 p1"},
      {"  p   b  ", "b1"},
      {"section a", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(doc.select(c.selector)), c.ids) << c.selector;

  // From an element: its descendants only, never itself.
  const HtmlNode* l2 = doc.select_first("#l2");
  ASSERT_NE(l2, nullptr);
  EXPECT_EQ(ids(l2->select("li")), "l3");
  EXPECT_EQ(ids(l2->select("nav a")), "a2 a3");  // ancestors above the start still count
  EXPECT_EQ(doc.select_first("#nothing"), nullptr);
}

TEST(CssSelector, RefusesWhatItDoesNotTake) {
  for (const char* bad : {"", "  ", "a:hover", "a + b", "a ~ b", "[href", "a,", ",a", "> a",
                          "a >", "[x=]", "[x==y]", "a[x='open]", "#", ".", "a..b"}) {
    try {
      CssSelector::parse(bad);
      ADD_FAILURE() << "accepted: '" << bad << "'";
    } catch (const util::Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("无效的选择器: ") + bad);
    }
  }
}

TEST(HtmlNode, WritesMarkupBack) {
  auto doc = HtmlDocument::parse(
      "<div id=d title='say \"hi\" &amp; go'>1 &lt; 2<br><img src=x.png>"
      "<script>if (a < b) x();</script><!-- note --></div>");
  const HtmlNode* div = doc.select_first("div");
  ASSERT_NE(div, nullptr);
  EXPECT_EQ(div->inner_html(),
            "1 &lt; 2<br><img src=\"x.png\"><script>if (a < b) x();</script><!-- note -->");
  EXPECT_EQ(div->outer_html(), "<div id=\"d\" title=\"say &quot;hi&quot; &amp; go\">" +
                                   div->inner_html() + "</div>");
  EXPECT_EQ(div->text_content(), "1 < 2if (a < b) x();");  // comments are not text
}

std::size_t tree_depth(const HtmlDocument& doc) {
  std::size_t deepest = 0;
  for (const HtmlNode& node : doc.nodes()) {
    std::size_t depth = 0;
    for (const HtmlNode* up = node.parent; up; up = up->parent) ++depth;
    deepest = std::max(deepest, depth);
  }
  return deepest;
}

TEST(HtmlDocument, NestingIsBoundedBeforeTheParseAndTextKept) {
  // Parse time grows with the square of the depth: a page of 300,000 nested elements keeps
  // kMaxNesting of them, with all its text.
  constexpr std::size_t kDepth = 300000;
  for (const char* tag : {"span", "div"}) {
    std::string html;
    for (std::size_t i = 0; i < kDepth; ++i) html += std::string("<") + tag + ">";
    html += "deep";
    for (std::size_t i = 0; i < kDepth; ++i) html += std::string("</") + tag + ">";
    html += "after";
    auto doc = HtmlDocument::parse(html);
    EXPECT_EQ(doc.select(tag).size(), kMaxNesting) << tag;
    EXPECT_EQ(doc.first("body")->text_content(), "deepafter") << tag;
    EXPECT_LE(tree_depth(doc), kMaxNesting + 3) << tag;
  }
  // Navigation nesting of lists and of the NCX's navPoint is bounded the same way.
  std::string nav, ncx;
  for (int i = 0; i < 20000; ++i) nav += "<ol><li><a href=\"c.xhtml\">x</a>";
  for (int i = 0; i < 20000; ++i) ncx += "<navPoint><navLabel><text>x</text></navLabel><content src=\"c\"/>";
  // (the lists are counted, their items close by themselves: two levels per list)
  EXPECT_LE(tree_depth(HtmlDocument::parse(nav)), 2 * kMaxNesting + 6);
  EXPECT_LE(tree_depth(HtmlDocument::parse(ncx)), kMaxNesting + 6);
}

TEST(HtmlDocument, WideDocumentsAreNotCountedAsDeep) {
  // Siblings, elements that close themselves, void and self-closed ones, raw text and
  // comments never add to the depth: every element of these stays.
  std::string paragraphs, points, voids, script;
  for (int i = 0; i < 3000; ++i) paragraphs += "<p>a<li>b<td>c";
  for (int i = 0; i < 3000; ++i)
    points += "<navPoint id=\"n\"><navLabel><text>t</text></navLabel><content src=\"c\"/></navPoint>";
  for (int i = 0; i < 3000; ++i) voids += "<br><img src=\"a>b\"><hr/>";
  for (int i = 0; i < 3000; ++i) script += "<div>";
  std::string page = "<div>" + paragraphs + "</div><script>" + script + "</script><!--" + script +
                     "--><textarea>" + script + "</textarea>" + points + voids + "<b>end</b>";
  auto doc = HtmlDocument::parse(page);
  EXPECT_EQ(doc.select("p").size(), 3000u);
  EXPECT_EQ(doc.select("navpoint").size(), 3000u);
  EXPECT_EQ(doc.select("navpoint > content").size(), 3000u);
  EXPECT_EQ(doc.select("img").size(), 3000u);
  EXPECT_EQ(doc.select("b").size(), 1u);
  EXPECT_EQ(doc.select("script").size(), 1u);
  EXPECT_EQ(doc.select("div").size(), 1u);
}

TEST(HtmlEscape, TextAndAttributeForms) {
  struct {
    const char* text;
    const char* as_text;
    const char* as_attribute;
  } cases[] = {{"", "", ""},
               {"plain 中文", "plain 中文", "plain 中文"},
               {"a & b < c > d", "a &amp; b &lt; c &gt; d", "a &amp; b &lt; c &gt; d"},
               {"say \"hi\" 'x'", "say \"hi\" 'x'", "say &quot;hi&quot; 'x'"},
               {"&amp;", "&amp;amp;", "&amp;amp;"}};
  for (const auto& c : cases) {
    EXPECT_EQ(html_escape_text(c.text), c.as_text) << c.text;
    EXPECT_EQ(html_escape_attribute(c.text), c.as_attribute) << c.text;
  }
}

}  // namespace
}  // namespace halcyra::platform
