// The crawl run's HTTP client for the sites: a desktop browser's user agent, at most 10
// redirects, a time limit per request, over net::http::CurlHandle. One request at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halcyra::crawler {

struct SiteResponse {
  unsigned status = 0;
  std::string body;
};

inline constexpr const char* kCrawlerUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/128.0 Safari/537.36";

class SiteHttp {
 public:
  // timeout_ms bounds each request as a whole.
  explicit SiteHttp(std::uint32_t timeout_ms = 30000) : timeout_ms_(timeout_ms) {}

  // Headers as "Name: value" lines. Throws util::Error with the client's text when nothing
  // came back (a header with a line break is refused before anything is sent).
  SiteResponse get(const std::string& url, const std::vector<std::string>& headers);
  SiteResponse post(const std::string& url, const std::vector<std::string>& headers,
                    const std::string& body);

 private:
  SiteResponse perform(const std::string& url, const std::vector<std::string>& headers,
                       const std::string* body);
  std::uint32_t timeout_ms_;
};

}  // namespace halcyra::crawler
