// The agent's web and diagram tools: HTML-to-Markdown conversion of a 5 MiB page shaped like a
// real documentation page (navigation, scripts, styles, articles with links, lists, tables and
// code), a WebFetch answered from the page cache, and a draw.io document of 500 nodes and
// 1,000 edges.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/interleaved_main.hpp"
#include "features/agent_tools/drawio.hpp"
#include "features/agent_tools/web_fetch.hpp"
#include "util/time.hpp"

using namespace halcyra;
using namespace halcyra::agent_tools;

namespace {

std::string page_block(int i) {
  std::string n = std::to_string(i);
  return "<div class=\"nav\"><ul><li><a href=\"/docs/" + n + "\">Docs " + n +
         "</a></li><li><a href=\"/api\">API</a></li><li><a class='x' href=/blog>Blog</a></li></ul></div>\n"
         "<script type=\"text/javascript\">window.dataLayer = window.dataLayer || []; function gtag(){"
         "dataLayer.push(arguments);} var s = '<p>not a paragraph</p>';</script>\n"
         "<style>.nav { display: flex; } p > a { color: #0366d6; }</style>\n"
         "<!-- section " + n + " -->\n<article><h2 id=\"s" + n + "\">Section " + n + "</h2>\n"
         "<p>The <strong>borrow checker</strong> makes sure that <em>references</em> are valid; see "
         "<a href=\"https://doc.rust-lang.org/book/ch04-02-references-and-borrowing.html\">the book</a> "
         "&amp; <code>&amp;mut T</code> for details&hellip;</p>\n"
         "<img src=\"/img/" + n + ".png\" alt=\"diagram\">\n"
         "<pre><code class=\"language-rust\">fn main() {\n    let v = vec![1, 2, 3];\n    println!(\"{:?}\", v);\n}"
         "</code></pre>\n<table><thead><tr><th>Name</th><th>Value</th></tr></thead><tbody>"
         "<tr><td>alpha</td><td>1</td></tr><tr><td>beta</td><td>2</td></tr></tbody></table>\n"
         "<blockquote>Note: ownership moves on assignment.</blockquote><br/><hr>\n"
         "<form action=\"/search\"><input type=\"text\" name=\"q\"><button>Go</button></form>\n"
         "<p>Line one<br>line two &mdash; <i>italic</i> and <b>bold</b> &nbsp; text.</p></article>\n";
}

std::string real_world_page(std::size_t size) {
  std::string page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Docs</title></head><body>\n";
  for (int i = 0; page.size() < size; ++i) page += page_block(i);
  page += "</body></html>\n";
  return page;
}

void BM_HtmlToMarkdown5MiB(benchmark::State& state) {
  static const std::string page = real_world_page(5u << 20);
  for (auto _ : state) {
    std::string text = normalize_whitespace(convert_html_to_markdown(page, "text/html; charset=utf-8"));
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_HtmlToMarkdown5MiB)->Unit(benchmark::kMillisecond);

// The command body for an address the cache holds: normalisation, lookup, the copy out.
void BM_CachedWebFetch(benchmark::State& state) {
  WebPageCache cache;
  std::string content = normalize_whitespace(convert_html_to_markdown(real_world_page(100'000), "text/html"));
  cache.put(normalize_fetch_url("docs.example.org/guide?x=1"), content, util::unix_millis());
  for (auto _ : state) {
    WebFetchResult result = web_fetch(cache, "http://docs.example.org/guide?x=1");
    if (!result.fromCache) state.SkipWithError("not answered from the cache");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CachedWebFetch)->Unit(benchmark::kMicrosecond);

void BM_Drawio500Nodes1000Edges(benchmark::State& state) {
  std::string outline = "# generated\n";
  for (int i = 0; i < 500; ++i) outline += "Service " + std::to_string(i) + ": node\n";
  for (int i = 0; i < 1000; ++i)
    outline += "Service " + std::to_string(i % 500) + " -> Service " + std::to_string((i * 7 + 1) % 500) +
            (i % 2 ? ": call " + std::to_string(i) : "") + "\n";
  AgentCreateDrawioMxfileXmlRequest request{"Big", "architecture", outline, std::nullopt};
  for (auto _ : state) {
    auto response = create_drawio_mxfile_xml(request);
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_Drawio500Nodes1000Edges)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return halcyra::bench::run_interleaved(argc, argv); }
