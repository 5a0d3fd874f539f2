#include "features/agent_tools/web_fetch.hpp"

#include <cstdlib>
#include <limits>

#include "app/app.hpp"
#include "json/seeded_map.hpp"
#include "net/http/charset.hpp"
#include "net/http/curl_transfer.hpp"
#include "net/http/response_record.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"
#include "util/time.hpp"
#include "util/url.hpp"

namespace halcyra::agent_tools {

namespace {

constexpr const char* kFailurePrefix = "查询失败，失败原因: ";
constexpr std::uint32_t kFetchTimeoutMs = 30'000;

std::string too_large(std::uint64_t length) {
  return "内容过大: " + std::to_string(length) + " bytes (最大 " + std::to_string(kWebFetchMaxBody) +
         " bytes)";
}

bool printable_header_value(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

}  // namespace

// ---- page cache --------------------------------------------------------------------------

WebPageCache::WebPageCache(std::size_t max_entries, std::size_t max_bytes)
    : max_entries_(max_entries), max_bytes_(max_bytes) {}

WebPageCache& WebPageCache::of(app::App& app) { return app.state_or_make<WebPageCache>(); }

void WebPageCache::erase_locked(json::SeededStringMap<Entry>::iterator it) {
  bytes_ -= it->second.content.size();
  order_.erase(it->second.age);
  entries_.erase(it);
}

std::optional<std::string> WebPageCache::get(const std::string& key, std::int64_t now_millis) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (now_millis - it->second.stored_at > kFreshMillis) {
    erase_locked(it);
    return std::nullopt;
  }
  return it->second.content;
}

void WebPageCache::put(const std::string& key, std::string content, std::int64_t now_millis) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) erase_locked(it);
  if (content.size() > max_bytes_) return;  // a page larger than the whole cache is not kept
  while (!order_.empty() &&
         (entries_.size() + 1 > max_entries_ || bytes_ + content.size() > max_bytes_))
    erase_locked(entries_.find(order_.front()));
  bytes_ += content.size();
  order_.push_back(key);
  entries_.emplace(key, Entry{std::move(content), now_millis, std::prev(order_.end())});
}

std::size_t WebPageCache::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

std::size_t WebPageCache::bytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

// ---- fetching ----------------------------------------------------------------------------

std::string normalize_fetch_url(std::string_view url) {
  std::string text(util::trim_unicode(url));
  if (text.empty()) throw util::Error("WebFetch工具需要url参数");
  if (!text.starts_with("http://") && !text.starts_with("https://")) text = "https://" + text;
  if (text.starts_with("http://")) text = "https://" + text.substr(7);
  util::Url parsed;
  try {
    parsed = util::parse_url(text);
  } catch (const util::UrlError& e) {
    throw util::Error(std::string("无效的URL格式: ") + e.what());
  }
  if (parsed.scheme != "http" && parsed.scheme != "https")
    throw util::Error("不支持的协议: " + parsed.scheme);
  return parsed.href();
}

std::string decode_fetched_body(std::string_view body, std::string_view content_type) {
  std::string label = "utf-8";
  std::string lower = util::to_ascii_lower(content_type);
  if (auto at = lower.find("charset="); at != std::string::npos) {
    std::string_view value = std::string_view(lower).substr(at + 8);
    value = value.substr(0, value.find(';'));
    value = util::trim_unicode(value);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
    while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
    label = util::to_ascii_lower(value);
  }
  if (label == "gbk" || label == "gb2312") label = "gb18030";
  else if (label == "latin1" || label == "iso-8859-1") label = "windows-1252";
  return net::http::decode_body_text(body, "text/plain; charset=" + label);
}

FetchedPage fetch_page(const std::string& url, std::stop_token stop) {
  net::http::CurlHandle handle;
  handle.set_url(url);
  handle.follow_redirects(5);
  handle.set_user_agent("WebFetch Tool/1.0");
  // An announced length over the limit is refused as soon as the head arrives.
  curl_easy_setopt(handle.get(), CURLOPT_MAXFILESIZE_LARGE, curl_off_t(kWebFetchMaxBody));
  handle.set_timeout_ms(kFetchTimeoutMs);
  handle.add_header("Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  handle.add_header("Accept-Language: zh-CN,zh;q=0.9,en;q=0.8");
  handle.add_header("Cache-Control: no-cache");
  // The body stops as soon as it passes the limit, whatever the head announced.
  std::string body;
  bool over_limit = false;
  handle.set_body_sink([&](std::string_view piece) {
    if (body.size() + piece.size() > kWebFetchMaxBody) {
      body.append(piece);
      over_limit = true;
      return false;
    }
    body.append(piece);
    return true;
  });
  net::http::TransferResult result = handle.perform(nullptr, stop);

  bool status_ok = result.status >= 200 && result.status <= 299;
  if (result.code == CURLE_TOO_MANY_REDIRECTS) throw util::Error("请求错误: " + result.error);
  if (result.code == CURLE_FILESIZE_EXCEEDED && status_ok) {
    std::uint64_t announced = body.size();
    for (const auto& [name, value] : result.headers)
      if (name == "content-length")
        announced = util::parse_decimal_uint64(value, std::numeric_limits<std::uint64_t>::max())
                        .value_or(announced);
    throw util::Error(too_large(announced));
  }
  if (result.code != CURLE_OK && !result.head_received) throw util::Error("请求错误: " + result.error);
  if (!status_ok) {
    std::string reason = net::http::canonical_reason(result.status).value_or("");
    throw util::Error("HTTP错误: " + std::to_string(result.status) + " " + reason);
  }
  if (over_limit) throw util::Error(too_large(body.size()));
  if (result.code != CURLE_OK) throw util::Error("网页获取失败: " + result.error);

  std::string content_type = "text/html";
  for (const auto& [name, value] : result.headers)
    if (name == "content-type") content_type = printable_header_value(value) ? value : "text/html";
  return {decode_fetched_body(body, content_type), content_type};
}

WebFetchResult web_fetch(WebPageCache& cache, const std::string& url, std::stop_token stop) {
  try {
    std::string key = normalize_fetch_url(url);
    if (auto cached = cache.get(key, util::unix_millis()))
      return {true, "ok", std::move(*cached), true};
    FetchedPage page = fetch_page(key, stop);
    std::string content =
        normalize_whitespace(convert_html_to_markdown(page.text, page.content_type));
    cache.put(key, content, util::unix_millis());
    return {true, "ok", std::move(content), false};
  } catch (const util::Error& e) {
    return {false, kFailurePrefix + std::string(e.what()), "", false};
  }
}

}  // namespace halcyra::agent_tools
