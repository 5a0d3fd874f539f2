#include "net/http/executor.hpp"

#include <chrono>
#include <cstdlib>
#include <set>

#include "app/app.hpp"
#include "net/http/curl_transfer.hpp"
#include "net/http/streamed_body.hpp"
#include "net/local_file.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::net::http {
namespace {

HttpResponseRecord failure(const std::string& id, std::string code, std::string error) {
  HttpResponseRecord r;
  r.requestId = id;
  r.success = false;
  r.error = std::move(error);
  r.code = std::move(code);
  return r;
}

constexpr const char* kReadBodyFileText = "读取文件失败: ";

bool is_redirect_status(unsigned s) {
  return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
}

}  // namespace

std::string account_service_base_url() {
  if (const char* url = std::getenv("HALCYRA_ACCOUNT_URL"); url && *url) return url;
  return "https://account.halcyra.app";
}

AccountAuthorization& AccountAuthorization::of(app::App& app) {
  return app.state_or_make<AccountAuthorization>();
}

void AccountAuthorization::set_provider(AuthorizationProvider provider) {
  std::lock_guard<std::mutex> lock(mutex_);
  provider_ = std::move(provider);
}

std::optional<std::string> AccountAuthorization::current() {
  // Held across the call: a provider being replaced is not called any more.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!provider_) return std::nullopt;
  return provider_();
}

HttpResponseRecord aborted_record(const std::string& request_id) {
  return failure(request_id, "ABORTED", "请求已中断");
}

HttpResponseRecord execute_http_request(const std::string& id, const HttpRequestOptions& options,
                                        const AuthorizationProvider& account_authorization,
                                        std::stop_token stop) {
  const bool follow = options.followRedirects.value_or(true);
  const std::uint32_t limit = options.maxRedirects.value_or(5);
  // The time limit of each hop, from its connect to the end of its body: every hop has it
  // afresh, so a slow redirect does not shorten the hop after it.
  const std::uint32_t timeout = options.timeout.value_or(30000);
  HeaderMap headers;
  if (options.headers)
    for (const auto& [k, v] : *options.headers) headers[k] = v;

  if (!headers.count("Authorization") && !headers.count("authorization")) {
    auto target = util::try_parse_url(options.url);
    auto account = util::try_parse_url(account_service_base_url());
    if (target && account && util::same_origin(*target, *account) && account_authorization)
      if (auto value = account_authorization()) headers["Authorization"] = *value;
  }

  std::string url = options.url;
  std::string method = options.method.value_or("GET");
  std::optional<std::string> body_text = options.body;
  std::optional<std::string> body_file = options.bodyFilePath;
  const std::string response_type = options.responseType.value_or("auto");
  std::uint32_t redirects = 0;
  std::vector<RedirectHop> chain;
  std::set<std::string> visited;

  auto finish = [&](HttpResponseRecord r) {
    r.requestId = id;
    r.finalUrl = url;
    r.redirectCount = redirects;
    r.redirectChain = chain;
    return r;
  };

  for (;;) {
    visited.insert(url);
    if (!is_method_token(method))
      return finish(failure(id, "REQUEST_CREATION_FAILED", "不支持的 method: " + method));

    // A body from a file is opened now (a file that cannot be read fails before anything is
    // sent) and read as it is sent, never held whole.
    std::optional<StreamedBody> file_body;
    if (body_file) {
      try {
        OpenedLocalFile opened = open_local_file(*body_file, kReadBodyFileText);
        file_body.emplace();
        file_body->add_file(std::move(opened.fd), opened.size);
      } catch (const util::Error& e) {
        return finish(failure(id, "READ_BODY_FILE_FAILED", e.what()));
      }
    }

    // The request itself: a URL the browser rules accept, valid header lines, then send.
    auto parsed = util::try_parse_url(url);
    std::string request_error;
    try {
      util::Url u = util::parse_url(url);
      if (u.scheme != "http" && u.scheme != "https") request_error = "URL scheme is not allowed";
    } catch (const util::UrlError& e) {
      request_error = std::string("builder error: ") + e.what();
    }
    bool has_content_type = false, has_expect = false;
    for (const auto& [name, value] : headers) {
      if (request_error.empty() && !is_header_name(name))
        request_error = "builder error: invalid HTTP header name";
      if (request_error.empty() && !is_header_value(value))
        request_error = "builder error: invalid HTTP header value";
      if (util::to_ascii_lower(name) == "content-type") has_content_type = true;
      if (util::to_ascii_lower(name) == "expect") has_expect = true;
    }
    if (request_error.empty() && timeout == 0) request_error = "operation timed out";
    if (!request_error.empty()) return finish(failure(id, "REQUEST_FAILED", request_error));

    CurlHandle curl;
    curl.set_timeout_ms(timeout);
    curl.set_url(parsed->href());
    curl.set_method(method);
    if (file_body)
      curl.set_streamed_body(*file_body);
    else if (body_text)
      curl.set_body(*body_text);
    curl.add_header(std::string("User-Agent: ") + kUserAgent);
    for (const auto& [name, value] : headers)
      curl.add_header(name, value);
    // libcurl would add a form Content-Type and an Expect of its own to a request with a body.
    if (!has_content_type) curl.add_header("Content-Type:");
    if (!has_expect) curl.add_header("Expect:");

    TransferResult t = curl.perform(nullptr, stop);
    if (stop.stop_requested()) return finish(aborted_record(id));
    if (file_body && file_body->failure())
      return finish(
          failure(id, "READ_BODY_FILE_FAILED", kReadBodyFileText + *file_body->failure()));
    HttpResponseRecord hop;
    // A redirect whose body could not be read (it stalled past the limit) is still followed
    // below: only a failure of the final hop is the answer.
    if (t.code != CURLE_OK && !t.head_received)
      return finish(failure(id, "REQUEST_FAILED", t.error));
    HeaderMap response_headers = response_headers_to_map(t.headers);
    if (t.code != CURLE_OK) {
      hop = failure(id, "READ_RESPONSE_FAILED", t.error);
      hop.statusCode = t.status;
      hop.statusMessage = canonical_reason(t.status);
      hop.headers = response_headers;
    } else {
      hop.success = true;
      fill_body(hop, t.status, response_headers, std::move(t.body), response_type);
    }

    std::optional<std::string> location;
    if (auto it = response_headers.find("location"); it != response_headers.end())
      location = it->second;
    else if (auto it2 = response_headers.find("Location"); it2 != response_headers.end())
      location = it2->second;
    if (!follow || !location || !is_redirect_status(t.status)) return finish(std::move(hop));
    if (redirects >= limit) return finish(std::move(hop));

    auto with_error = [&](std::string code, std::string error) {
      hop.success = false;
      hop.code = std::move(code);
      hop.error = std::move(error);
      return finish(std::move(hop));
    };
    auto base = util::try_parse_url(url);
    if (!base) return with_error("REDIRECT_INVALID", "重定向 base url 无效");
    auto next = util::try_parse_url(*location);
    if (!next) next = util::try_parse_url(*location, &*base);
    if (!next) return with_error("REDIRECT_INVALID", "重定向 Location 无效");
    std::string next_url = next->href();
    if (visited.count(next_url))
      return with_error("REDIRECT_LOOP", "检测到重定向循环: " + next_url);

    chain.push_back({url, next_url, t.status});
    std::string new_method = redirect_method(method, std::uint16_t(t.status));
    if (!util::same_origin(*base, *next)) remove_header_ignore_case(headers, "Authorization");
    if (new_method == "GET" || new_method == "HEAD") {
      body_text.reset();
      body_file.reset();
      remove_header_ignore_case(headers, "Content-Length");
    }
    url = std::move(next_url);
    method = std::move(new_method);
    ++redirects;
  }
}

}  // namespace halcyra::net::http
