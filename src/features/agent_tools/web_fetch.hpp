// WebFetch: a web page fetched over HTTPS (at most 5 redirects, 5 MiB, 30 s), decoded by its
// charset, turned into light Markdown and kept in a page cache for 15 minutes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "json/record.hpp"
#include "json/seeded_map.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::agent_tools {

struct WebFetchResult {
  bool success = false;
  std::string message;
  std::string content;
  bool fromCache = false;
};

inline constexpr std::size_t kWebFetchMaxBody = 5'242'880;

// The converted pages of the last 15 minutes by normalised address. Bounded in entries and in
// bytes: storing past either bound drops the oldest stored pages first.
class WebPageCache {
 public:
  static constexpr std::int64_t kFreshMillis = 900'000;

  explicit WebPageCache(std::size_t max_entries = 256, std::size_t max_bytes = 64u << 20);
  static WebPageCache& of(app::App& app);

  std::optional<std::string> get(const std::string& key, std::int64_t now_millis);
  void put(const std::string& key, std::string content, std::int64_t now_millis);
  std::size_t size();
  std::size_t bytes();

 private:
  struct Entry {
    std::string content;
    std::int64_t stored_at = 0;
    std::list<std::string>::iterator age;  // position in order_
  };
  void erase_locked(json::SeededStringMap<Entry>::iterator it);

  std::mutex mutex_;
  std::size_t max_entries_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  json::SeededStringMap<Entry> entries_;
  std::list<std::string> order_;  // keys, oldest store first
};

// The whole command: normalise, cache, fetch, convert. A raised stop (the caller gone) ends
// the request at once, answered as a failure nobody reads.
WebFetchResult web_fetch(WebPageCache& cache, const std::string& url, std::stop_token stop = {});

// The normalised https address, or throws util::Error with the failure message.
std::string normalize_fetch_url(std::string_view url);

struct FetchedPage {
  std::string text;
  std::string content_type;
};
// Throws util::Error with the failure message ("请求错误: ...", "HTTP错误: ...", ...).
FetchedPage fetch_page(const std::string& url, std::stop_token stop = {});

// The body as text: the Content-Type's charset (with the gbk/latin1 aliases), a byte-order
// mark first.
std::string decode_fetched_body(std::string_view body, std::string_view content_type);

// The HTML rule table and the entity table; content of another type is returned unchanged.
std::string convert_html_to_markdown(std::string_view content, std::string_view content_type);
std::string normalize_whitespace(std::string_view text);

}  // namespace halcyra::agent_tools

HALCYRA_RECORD(halcyra::agent_tools::WebFetchResult, "WebFetchResult",
               field("success", &T::success), field("message", &T::message),
               field("content", &T::content), field("fromCache", &T::fromCache));
