// Reading records out of what the sites give: text fields and tags, the API answers a page
// captured, search results, and the page's own HTML.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "features/crawler/kuaishou.hpp"
#include "features/crawler/page_capture.hpp"
#include "features/crawler/search.hpp"
#include "features/crawler/sites.hpp"
#include "features/crawler/text.hpp"
#include "json/json.hpp"
#include "tests/features/crawler/crawler_fixture.hpp"

namespace halcyra::crawler {
namespace {

using test::error_of;

TEST(CrawlerText, FieldsAndTags) {
  json::Json value = json::parse(R"({"id":4990000000000001,"blank":"  ","flag":true,
    "wide":"\u3000\u3000你好 ","f":1.5,"neg":-3})");
  EXPECT_EQ(json_text_field(value, "id"), "4990000000000001");
  EXPECT_EQ(json_text_field(value, "blank"), std::nullopt);
  EXPECT_EQ(json_text_field(value, "flag"), std::nullopt);
  EXPECT_EQ(json_text_field(value, "wide"), "你好");
  EXPECT_EQ(json_text_field(value, "f"), "1.5");
  EXPECT_EQ(json_text_field(value, "neg"), "-3");
  EXPECT_EQ(json_text_field(json::Json::array(), "id"), std::nullopt);
  const std::vector<std::pair<const char*, const char*>> tags = {
      {"<p>一<br>二</p>", "一 二"},
      {"a<br/>\n <br> b", "a b"},
      {"a &amp; b", "a &amp; b"},
      {" <img src=x> \n ", ""},
      {"1 < 2 and 3 > 2 ok", "1 2 ok"},
      {"a <> b", "a <> b"},
      {"a < b", "a < b"},
  };
  for (const auto& [in, out] : tags) EXPECT_EQ(strip_html_tags(in), out) << in;
  EXPECT_EQ(crawler_percent_encode("100103type=1&q=天"), "100103type%3D1%26q%3D%E5%A4%A9");
}

// The walks over a site's JSON: every value json_data_items gives (as compact text), and the
// ids of the statuses a Weibo search answer gives, in their order.
TEST(CrawlerWalks, DataItemsAndWeiboCardsInTheirOrder) {
  using Read = std::function<std::vector<std::string>(const json::Json&)>;
  const Read items = [](const json::Json& value) {
    std::vector<std::string> out;
    for (const json::Json* item : json_data_items(value)) out.push_back(json::dump(*item));
    return out;
  };
  auto statuses = [](std::size_t limit) -> Read {
    return [limit](const json::Json& value) {
      std::vector<std::string> out;
      for (const auto& content : weibo_parse_search_cards(value, "k", limit))
        out.push_back(content.item_id);
      return out;
    };
  };
  const std::string five = R"({"cards":[{"card_type":9,"mblog":{"id":"1"}},
      {"card_type":9,"mblog":{"id":"2"}},{"card_type":9,"mblog":{"id":"3"}},
      {"card_type":9,"mblog":{"id":"4"}},{"card_type":9,"mblog":{"id":"5"}}]})";
  struct Case {
    const char* what;
    Read read;
    std::string text;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"nested arrays flatten", items, R"([["a","b"],"c"])", {R"("a")", R"("b")", R"("c")"}},
      {"at any depth", items, R"([[[{"data":1}]],[]])", {R"({"data":1})", "1"}},
      {"data of any kind, not looked into", items, R"({"data":[[null]]})",
       {R"({"data":[[null]]})", "[[null]]"}},
      {"null data too", items, R"({"data":null})", {R"({"data":null})", "null"}},
      {"a card in card_group of a card in cards, each card before its own", statuses(10),
       R"({"cards":[{"card_type":9,"mblog":{"id":"a"},
            "card_group":[{"card_type":9,"mblog":{"id":"d"}}],
            "cards":[{"card_type":11,"card_group":[{"card_type":9,"mblog":{"id":"c"}}],
                      "cards":[{"card_type":9,"mblog":{"id":"b"}}]}]},
          {"card_type":9,"mblog":{"id":"e"}}]})",
       {"a", "b", "c", "d", "e"}},
      {"both roots: the answer, then its data", statuses(10),
       R"({"data":{"cards":[{"card_type":9,"mblog":{"id":"inner"}}]},
          "cards":[{"card_type":9,"mblog":{"id":"top"}}]})",
       {"top", "inner"}},
      {"only an integer 9 with an mblog counts", statuses(10),
       R"({"cards":[{"card_type":"9","mblog":{"id":"s"}},{"card_type":9.0,"mblog":{"id":"f"}},
          {"card_type":9223372036854775817,"mblog":{"id":"u"}},{"card_type":9},
          {"card_type":9,"mblog":null},{"card_type":9,"mblog":{"text":"no id"}},
          {"card_type":9,"mblog":{"mid":7}}],"card_group":{"cards":[]}})",
       {"7"}},
      {"limit 0 still gives the first status", statuses(0), five, {"1"}},
      {"limit 2 of five", statuses(2), five, {"1", "2"}},
      {"all five", statuses(10), five, {"1", "2", "3", "4", "5"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(json::parse(c.text)), c.expected) << c.what;
}

TEST(CrawlerSearch, ExtractorsKeepOrderAndStopAtTheMaximum) {
  std::vector<CapturedApiResponse> douyin = {
      {"https://www.douyin.com/aweme/v1/web/general/search/single/?k=1", json::parse(R"({"data":[
        {"aweme_info":{"aweme_id":"1","desc":"一"}},
        {"aweme_info":null},
        {"aweme_mix_info":{"mix_items":[]},"aweme_id":"2","caption":"二"},
        {"aweme_mix_info":{"mix_items":[{"aweme_id":"3"}]}}]})")},
      {"https://www.douyin.com/other", json::parse(R"({"data":[{"aweme_id":"9"}]})")}};
  auto records = douyin_search_results(douyin, "猫", 10);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].item_id, "1");
  EXPECT_EQ(records[1].title, "二");
  EXPECT_EQ(records[2].title, "3");
  EXPECT_EQ(douyin_search_results(douyin, "猫", 2).size(), 2u);

  std::vector<CapturedApiResponse> kuaishou = {
      {"https://www.kuaishou.com/graphql", json::parse(R"({"data":{"visionSearchPhoto":{"feeds":[
        {"photo":{"id":"a"}},{"author":{"name":"x"}},{"photo":{"id":"b"},"author":{"name":"乙"}}]}}})")}};
  auto photos = kuaishou_search_results(kuaishou, "猫", 10);
  ASSERT_EQ(photos.size(), 2u);
  EXPECT_EQ(photos[0].author, std::nullopt);
  EXPECT_EQ(photos[1].author, "乙");

  auto refs = xhs_note_refs(json::parse(R"([{"model_type":"rec_query","id":"q"},{"id":5},
      {"note_card":{"id":"n2","xsec_token":"t"}},{"id":5},{"id":"n3","xsec_source":"s"}])"), 10);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].note_id, "5");
  EXPECT_EQ(refs[0].xsec_source, "pc_search");
  EXPECT_EQ(refs[1].xsec_token, "t");
  EXPECT_EQ(refs[2].xsec_source, "s");

  BrowserPageCapture page;
  page.url = "https://www.kuaishou.com/search/video?searchKey=x";
  page.html = R"(<a href="/short-video/3xa">第一 <b>条</b></a><a href='/short-video/3xa'>again</a>
      <a href="/short-video/3xa#c"><img src=x></a><a href="/profile/u">user</a>
      <a class="c" href="https://www.kuaishou.com/photo/p9">九</a>)";
  auto links = search_links_from_html("kuaishou", "猫", page, 10);
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].url, "https://www.kuaishou.com/short-video/3xa");
  EXPECT_EQ(links[0].title, "第一 条");
  EXPECT_EQ(links[0].item_id, "3xa");
  EXPECT_EQ(links[1].title, "猫 相关内容");
  EXPECT_EQ(links[2].item_id, "p9");
  EXPECT_TRUE(search_links_from_html("weibo", "猫", page, 10).empty());
  EXPECT_EQ(search_links_from_html("kuaishou", "猫", page, 1).size(), 1u);
  EXPECT_EQ(search_page_url("douyin", "猫 狗"), "https://www.douyin.com/search/%E7%8C%AB%20%E7%8B%97?type=general");
  EXPECT_EQ(error_of([] { search_page_url("weibo", "x"); }), "当前数据源不需要浏览器辅助搜索");
}

TEST(CrawlerPage, VisibleCommentsFromTheHtml) {
  const std::string html = R"(<div class="list"><div class="comment-item"><span>第一条</span> 评论</div>
      <div class='comment'>ok</div><p class="xCommentBox">第二<b>条</b><i class="comment">嵌套的</i></p>
      <li class="reply-line">第一条 评论</li><li class="ReplyX">回复<br/>内容</li></div>)";
  auto comments = comments_from_page_html("douyin", "v1", html, 10);
  std::vector<std::string> texts;
  for (const auto& c : comments) texts.push_back(c.content);
  const std::vector<std::string> expected = {"第一条 评论", "嵌套的", "第二 条 嵌套的", "回复 内容"};
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(comments[0].comment_id.rfind("browser-comment-", 0), 0u);
  EXPECT_EQ(json::dump(comments[0].raw), R"({"origin":"browser-visible-comment"})");
  EXPECT_EQ(comments_from_page_html("douyin", "v1", html, 0).size(), 1u) << "the limit is tested after each";
}

// The page is read as a browser parses it: attributes in any quoting, entities decoded, and
// markup inside comments and scripts is no element.
TEST(CrawlerPage, ReadsThePageAsParsedHtml) {
  BrowserPageCapture page;
  page.url = "https://www.kuaishou.com/search/video?searchKey=x";
  page.title = "标签页标题";
  page.html = R"(<html><head><meta content='夏日 &amp; 海' property=og:title>
      <meta name="author" content=""><meta name=description content="简介 &lt;一&gt;">
      <script>var s = '<a href="/short-video/js">js</a><div class="comment">脚本里的</div>';</script>
      </head><body><!-- <a href="/short-video/hidden">藏</a> <div class="comment">注释里的</div> -->
      <a href="/short-video/q?a=1&amp;b=2">问 &amp; 答</a><div class="comment">真正的评论</div></body></html>)";
  CollectedContent detail = generic_page_detail("kuaishou", "q", page.url, page);
  EXPECT_EQ(detail.title, "夏日 & 海");
  EXPECT_EQ(detail.author, std::nullopt);
  EXPECT_EQ(detail.summary, "简介 <一>");

  auto links = search_links_from_html("kuaishou", "猫", page, 10);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].url, "https://www.kuaishou.com/short-video/q?a=1&b=2");
  EXPECT_EQ(links[0].title, "问 & 答");

  std::vector<std::string> texts;
  for (const auto& c : comments_from_page_html("kuaishou", "q", page.html, 10))
    texts.push_back(c.content);
  EXPECT_EQ(texts, std::vector<std::string>{"真正的评论"});

  // Without a description the summary is the page's visible text, scripts and styles left out.
  page.html = "<title>T</title><style>p{}</style><p>第一段<br>第二段</p><script>x()</script>";
  EXPECT_EQ(generic_page_detail("kuaishou", "q", page.url, page).summary, "T 第一段 第二段");
}

}  // namespace
}  // namespace halcyra::crawler
