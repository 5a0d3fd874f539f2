// WebSearch against stand-ins for the three search services on loopback.
#include <gtest/gtest.h>

#include <atomic>

#include "features/agent_tools/web_search.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/features/agent_tools/area_app.hpp"

namespace halcyra::agent_tools {
namespace {

using json::Json;
using namespace halcyra::testing;

// The three services, each answering from its handler and counting its requests.
struct Engines {
  FakeService ddg_api, ddg_html, bing;
  std::atomic<int> api_hits{0}, html_hits{0}, bing_hits{0};
  std::string api_body = "Bad Gateway";
  int api_status = 502;
  std::unique_ptr<ScopedEnv> api_env, html_env, bing_env;

  Engines() {
    ddg_api.on().Get("/", [this](const httplib::Request&, httplib::Response& res) {
      ++api_hits;
      res.status = api_status;
      res.set_content(api_body, "application/json");
    });
    auto failing = [](std::atomic<int>& hits) {
      return [&hits](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.status = 502;
        res.set_content("<html><body>Bad Gateway</body></html>", "text/html");
      };
    };
    ddg_html.on().Get("/html/", failing(html_hits));
    bing.on().Get("/search", failing(bing_hits));
    api_env = std::make_unique<ScopedEnv>("HALCYRA_DDG_API_URL", ddg_api.start());
    html_env = std::make_unique<ScopedEnv>("HALCYRA_DDG_HTML_URL", ddg_html.start());
    bing_env = std::make_unique<ScopedEnv>("HALCYRA_BING_URL", bing.start());
  }
};

// The command answers its reply as JSON text.
Json search(AgentToolsApp& app, const Json& request) {
  auto reply = app.invoke("agentWebSearch", {{"req", request}});
  EXPECT_TRUE(reply.ok) << reply.error;
  EXPECT_TRUE(reply.value.is_string());
  return json::parse(reply.value.get<std::string>());
}

TEST(WebSearch, QueryAndDomainChecks) {
  Engines engines;
  AgentToolsApp app;
  std::string five_hundred;
  for (int i = 0; i < 500; ++i) five_hundred += "搜";
  struct Case {
    Json request;
    std::string message;  // empty: the search runs
  };
  for (const Case& c : std::vector<Case>{
           {{{"query", "a"}}, "Search query must be at least 2 characters long"},
           {{{"query", " \t "}}, "Search query is required and must be a string"},
           {{{"query", five_hundred + "搜"}}, "Search query is too long (maximum 500 characters)"},
           {{{"query", five_hundred}}, ""},
           {{{"query", " a"}}, ""},
           {{{"query", "rust"}, {"allowedDomains", {"https://rust-lang.org"}}},
            "Invalid domain format: https://rust-lang.org"},
           {{{"query", "rust"}, {"allowedDomains", {"localhost"}}}, "Invalid domain format: localhost"},
           {{{"query", "rust"}, {"blockedDomains", {"10.0.0.1"}}}, "Invalid domain format: 10.0.0.1"},
           {{{"query", "rust"}, {"allowedDomains", {"rust-lang.o"}}}, "Invalid domain format: rust-lang.o"},
           {{{"query", "rust"}, {"allowedDomains", {"bad_x.org"}}, {"blockedDomains", {"a"}}},
            "Invalid domain format: bad_x.org"},
           {{{"query", "rust"}, {"allowedDomains", {" Docs.Python.org "}}, {"blockedDomains", nullptr}}, ""},
       }) {
    Json reply = search(app, c.request);
    if (c.message.empty()) {
      EXPECT_EQ(reply["success"], true) << json::dump(c.request) << reply["message"];
    } else {
      EXPECT_EQ(json::dump(reply), R"({"success":false,"data":null,"message":"查询失败，失败原因: )" +
                                       c.message + "\"}");
    }
  }
  Json optimised = search(app, {{"query", " a"}});
  EXPECT_EQ(optimised["data"]["optimizedQuery"], "a");
  EXPECT_EQ(optimised["data"]["structuredResult"]["metadata"]["queryOptimization"]["originalLength"], 2);
  // A domain list that is not a list of texts rejects the call.
  auto rejected = app.invoke("agentWebSearch", {{"req", {{"query", "rust"}, {"allowedDomains", "x.org"}}}});
  EXPECT_FALSE(rejected.ok);
  EXPECT_NE(rejected.error.find("invalid type: string \"x.org\", expected a sequence"), std::string::npos);
}

TEST(WebSearch, EveryEngineFailingGivesTheTwoFallbackEntries) {
  Engines engines;
  AgentToolsApp app;
  Json reply = search(app, {{"query", "rust ownership"}});
  EXPECT_EQ(engines.api_hits, 1);
  EXPECT_EQ(engines.html_hits, 1);
  EXPECT_EQ(engines.bing_hits, 1);
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["message"], "Found 2 search results for \"rust ownership\"");
  const Json& data = reply["data"];
  EXPECT_EQ(data["query"], "rust ownership");
  EXPECT_EQ(data["resultsCount"], 2);
  ASSERT_EQ(data["results"].size(), 2u);
  EXPECT_EQ(data["results"][0]["url"], "https://duckduckgo.com/?q=rust+ownership");
  EXPECT_EQ(data["results"][0]["domain"], "duckduckgo.com");
  EXPECT_EQ(data["results"][1]["url"], "https://www.google.com/search?q=rust+ownership");
  EXPECT_EQ(data["results"][1]["relevanceScore"], 0.45);
  EXPECT_EQ(data["formattedResults"],
            "Search Results for: \"rust ownership\"\n\n"
            "1. DuckDuckGo: rust ownership\n   URL: https://duckduckgo.com/?q=rust+ownership\n"
            "   Description: 搜索结果为空，提供 DuckDuckGo 搜索入口\n   Relevance: 70.0%\n\n"
            "2. Google: rust ownership\n   URL: https://www.google.com/search?q=rust+ownership\n"
            "   Description: 搜索结果为空，提供 Google 搜索入口\n   Relevance: 65.0%\n\n"
            "Found 2 results");
  const Json& structured = data["structuredResult"];
  EXPECT_EQ(structured["results"], data["results"]);
  const Json& metadata = structured["metadata"];
  std::vector<std::string> keys;
  for (auto it = metadata.begin(); it != metadata.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"searchTime", "timestamp", "regionChecked",
                                            "domainFiltering", "queryOptimization"}));
  EXPECT_EQ(metadata["searchTime"], data["searchTime"]);
  EXPECT_GE(metadata["timestamp"].get<std::int64_t>(), 1'700'000'000'000);
  EXPECT_EQ(json::dump(metadata["domainFiltering"]), R"({"allowedCount":0,"blockedCount":4,"totalFiltered":0})");
  EXPECT_EQ(json::dump(metadata["queryOptimization"]),
            R"({"originalLength":14,"optimizedLength":14,"keywordsAdded":false})");
}

TEST(WebSearch, AnAllowListThatDropsTheFallbackGivesNoResults) {
  Engines engines;
  AgentToolsApp app;
  Json reply = search(app, {{"query", "bug"},
                            {"allowedDomains", {"rust-lang.org", "example.com"}},
                            {"blockedDomains", {"spam.org", "spam.org"}}});
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["message"], "Found 0 search results for \"bug\"");
  const Json& data = reply["data"];
  EXPECT_EQ(data["optimizedQuery"], "bug solution fix");
  EXPECT_EQ(data["results"], Json::array());
  EXPECT_EQ(data["formattedResults"],
            "No search results found for \"bug\". Try a different search query or check your "
            "domain filters.");
  const Json& metadata = data["structuredResult"]["metadata"];
  // example.com is one of the built-in blocked domains, so it is not an allowed entry.
  EXPECT_EQ(json::dump(metadata["domainFiltering"]), R"({"allowedCount":1,"blockedCount":6,"totalFiltered":0})");
  EXPECT_EQ(json::dump(metadata["queryOptimization"]),
            R"({"originalLength":3,"optimizedLength":16,"keywordsAdded":true})");
}

TEST(WebSearch, AnInstantAnswerEndsTheSearch) {
  Engines engines;
  engines.api_status = 200;
  engines.api_body = R"json({"Heading":"Rust","AbstractText":"","AbstractURL":"https://www.rust-lang.org/",
    "AbstractSource":"Wikipedia","RelatedTopics":[
      {"Text":"React (software) A JavaScript library","FirstURL":"https://duckduckgo.com/React_(software)"},
      {"Topics":[{"Text":"Solar System An orbit","FirstURL":"https://duckduckgo.com/Solar_System"},
                 {"Text":"","FirstURL":"https://duckduckgo.com/d/Mercury"}]}],
    "Answer":"  ","AnswerType":"calc"})json";
  AgentToolsApp app;
  Json reply = search(app, {{"query", "rust language"}});
  EXPECT_EQ(engines.html_hits, 0);
  EXPECT_EQ(engines.bing_hits, 0);
  const Json& results = reply["data"]["results"];
  ASSERT_EQ(results.size(), 4u) << json::dump(results);
  // Ranked: the abstract (0.95 + 0.1 + 0.05 for "rust" in title and snippet), then React's
  // site (a preferred host), then the topics.
  EXPECT_EQ(results[0]["title"], "Rust");
  EXPECT_EQ(results[0]["snippet"], "关于 Rust 的信息");
  EXPECT_EQ(results[0]["domain"], "Wikipedia");
  EXPECT_EQ(results[1]["url"], "https://react.dev/");
  EXPECT_EQ(results[1]["title"], "React (software)");
  EXPECT_EQ(results[2]["url"], "https://en.wikipedia.org/wiki/Solar_System");
  EXPECT_EQ(results[2]["relevanceScore"], 0.75);
  EXPECT_EQ(results[3]["url"], "https://www.google.com/search?q=d%2FMercury");
}

TEST(WebSearchParts, ResultPagesAndTextHelpers) {
  std::string html_page =
      R"(<a rel="x" class="result__a" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fdocs.rs%2Fa+b&rut=1">Docs <b>RS</b></a>)"
      R"(<a class="result__snippet" href="y">The <b>docs</b></a>)"
      R"(<a class="result__a" href="//relative/only">No</a>)"
      R"(<a class="result__a" href="https://github.com/x">  </a>)"
      R"(<a class="result__a" href="https://crates.io/">Crates</a>)";
  auto ddg = parse_ddg_html(html_page);
  ASSERT_EQ(ddg.size(), 2u);
  EXPECT_EQ(ddg[0].url, "https://docs.rs/a+b");
  EXPECT_EQ(ddg[0].title, "Docs RS");
  EXPECT_EQ(ddg[0].snippet, "The docs");
  EXPECT_EQ(ddg[0].relevanceScore, 0.9);
  EXPECT_EQ(ddg[1].snippet, "来自 crates.io 的DuckDuckGo搜索结果");
  EXPECT_DOUBLE_EQ(ddg[1].relevanceScore, 0.75);  // the skipped links used up their numbers

  auto bing = parse_bing("<h2><a href=\"https://a.org/x\" h=\"1\"><strong>Foo</strong> bar</a></h2>"
                         "<h2><a href=\"https://b.org/\">two\nlines</a></h2>");
  ASSERT_EQ(bing.size(), 1u);
  EXPECT_EQ(bing[0].title, "Foo bar");
  EXPECT_EQ(bing[0].snippet, "来自 a.org 的Bing搜索结果");

  EXPECT_EQ(strip_result_html("  <b>A</b> &amp; B  "), "A &amp; B");
  EXPECT_EQ(decode_ddg_redirect_url("https://x.org/p"), "https://x.org/p");
  EXPECT_EQ(decode_ddg_redirect_url("/l/?uddg=%ff%fe"), "/l/?uddg=%ff%fe");  // not UTF-8
  // The parameter alone, '+' kept, a bad escape kept.
  EXPECT_EQ(
      decode_ddg_redirect_url("//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.org%2Fx+y%3F%zz&rut=1"),
      "https://a.org/x+y?%zz");

  struct Optimised {
    const char* query;
    const char* optimised;
  };
  for (const auto& c : {Optimised{"  fix   bug ", "fix bug solution fix"},
                        Optimised{"How to X", "How to X guide tutorial"},
                        Optimised{"show", "show guide tutorial"},
                        Optimised{"debugging", "debugging solution fix"},
                        Optimised{"why error", "why error solution fix"},
                        Optimised{"rust borrow checker", "rust borrow checker"},
                        Optimised{" \u3000 ", ""}})
    EXPECT_EQ(optimize_search_query(c.query), c.optimised) << c.query;

  DomainFilter filter = build_domain_filter(std::vector<std::string>{"docs.rs"}, std::nullopt);
  std::vector<WebSearchResult> results = {
      {"a", "https://www.docs.rs/x", "", "", 0.5, {}},
      {"b", "https://rs/", "", "", 0.5, {}},
      {"c", "https://example.com/", "", "", 0.5, {}},
      {"d", " ", "", "", 0.5, {}},
      {"e", "https://github.com/", "", "", 0.5, {}}};
  auto kept = apply_domain_filter(results, filter);
  ASSERT_EQ(kept.size(), 2u);  // a sub-domain of the entry, and a parent of it
  EXPECT_EQ(kept[0].title, "a");
  EXPECT_EQ(kept[1].title, "b");
  EXPECT_EQ(filter.total_filtered, 2u);  // example.com and the blank address

  auto ranked = rerank_results({{"Python", "https://www.python.org/", "", "", 0.5, {}},
                                {"MDN", "https://developer.mozilla.org/", "", "", 0.5, {}},
                                {"Angular Angular", "https://x.org/", "angular", "", 0.5, {}}},
                               "angular angular");
  EXPECT_EQ(ranked[0].title, "Angular Angular");
  EXPECT_DOUBLE_EQ(*ranked[0].finalScore, 0.5 + 0.2 + 0.1);
  EXPECT_EQ(ranked[1].title, "MDN");
  EXPECT_DOUBLE_EQ(*ranked[2].finalScore, 0.5);

  EXPECT_EQ(extract_domain("HTTPS://WWW.Example.COM:8080/x"), "www.example.com");
  EXPECT_EQ(extract_domain("  Not A Url "), "not a url");
}

}  // namespace
}  // namespace halcyra::agent_tools
