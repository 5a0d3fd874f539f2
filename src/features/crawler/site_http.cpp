#include "features/crawler/site_http.hpp"

#include <curl/curl.h>

#include "net/http/curl_transfer.hpp"
#include "util/error.hpp"

namespace halcyra::crawler {

SiteResponse SiteHttp::get(const std::string& url, const std::vector<std::string>& headers) {
  return perform(url, headers, nullptr);
}

SiteResponse SiteHttp::post(const std::string& url, const std::vector<std::string>& headers,
                            const std::string& body) {
  return perform(url, headers, &body);
}

SiteResponse SiteHttp::perform(const std::string& url, const std::vector<std::string>& headers,
                               const std::string* body) {
  for (const std::string& line : headers)
    if (line.find_first_of("\r\n") != std::string::npos)
      throw util::Error("invalid HTTP header value");
  net::http::CurlHandle handle;
  handle.set_url(url);
  handle.set_user_agent(kCrawlerUserAgent);
  handle.follow_redirects(10);
  // Every encoding libcurl can undo is offered, and the body arrives undone.
  curl_easy_setopt(handle.get(), CURLOPT_ACCEPT_ENCODING, "");
  handle.set_timeout_ms(timeout_ms_);
  for (const std::string& line : headers) handle.add_header(line);
  if (body) handle.set_body(*body);
  net::http::TransferResult result = handle.perform();
  if (result.code != CURLE_OK) throw util::Error(result.error);
  return {result.status, std::move(result.body)};
}

}  // namespace halcyra::crawler
