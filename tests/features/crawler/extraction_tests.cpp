// Reading records out of what the sites give: text fields and tags, the API answers a page
// captured, search results, and the page's own HTML.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "features/crawler/page_capture.hpp"
#include "features/crawler/search.hpp"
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
