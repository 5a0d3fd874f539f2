#include "features/rpa/nodes_http.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <stop_token>

#include "net/http/response_record.hpp"
#include "features/rpa/node_offload.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/paths.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::rpa {

using json::Json;

void rpa_check_endpoint(std::string_view url, std::optional<std::string_view> shown) {
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    throw util::Error("地址「" + std::string(shown.value_or(url)) +
                      "」必须以 http:// 或 https:// 开头");
}

std::uint32_t rpa_http_timeout_ms(double requested) {
  if (std::isnan(requested)) requested = 1000;
  return static_cast<std::uint32_t>(std::clamp(requested, 1000.0, 3600000.0));
}

void rpa_http_client(net::http::CurlHandle& handle, std::uint32_t timeout_ms) {
  handle.set_timeout_ms(timeout_ms);
  handle.add_header("User-Agent: Ferrowind-RPA/1.0");
  // Redirects are followed, as a workflow's user expects of a fetch.
  handle.follow_redirects(10);
}

namespace {

// libcurl sends the user and password of an address ("http://user:password@host/") as a
// Basic authorization, which a server may echo: the run's mask learns its base64 form.
void remember_basic_authorization(const RpaExecutionContext& context, std::string_view url) {
  std::size_t start = url.find("://");
  if (start == std::string_view::npos || context.secrets->empty()) return;
  std::string_view authority = url.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return;
  std::string_view userinfo = authority.substr(0, at);
  std::size_t colon = userinfo.find(':');
  std::string_view password =
      colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
  context.secrets->add_basic_authorization(util::percent_decode(userinfo.substr(0, colon)),
                                           util::percent_decode(password));
}

// The address (credentials substituted), trimmed and checked; a refusal names it as shown.
std::string start_request(RpaExecutionContext& context, const RpaNode& node,
                          std::uint32_t& timeout_ms) {
  std::string url(util::trim_unicode(rpa_text_param(context, node, "url")));
  if (url.empty()) throw util::Error("地址不能为空");
  rpa_check_endpoint(url, context.secrets->mask(url));
  remember_basic_authorization(context, url);
  timeout_ms = rpa_http_timeout_ms(rpa_number_param(context, node, "timeoutMs", 30000));
  return url;
}

// Raised with the node's token (its limit passed or the run was stopped): the transfer polls it
// and ends at once.
class StopFlag {
 public:
  explicit StopFlag(std::stop_token stop)
      : callback_(std::move(stop), [this] { stopped_.store(true); }) {}
  const std::atomic<bool>* get() const { return &stopped_; }
  bool raised() const { return stopped_.load(); }

 private:
  std::atomic<bool> stopped_{false};
  std::stop_callback<std::function<void()>> callback_;
};

// Visible ASCII and tab only; anything else reads as the empty text.
std::string header_text(const std::string& value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return {};
  return value;
}

RpaNodeOutput run_http_request(RpaExecutionContext& context, const RpaNode& node) {
  std::uint32_t timeout_ms = 0;
  std::string url = start_request(context, node, timeout_ms);
  std::string method = rpa_text_param(context, node, "method");
  for (char& c : method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (!net::http::is_method_token(method)) throw util::Error("请求方法不合法");
  // An absent setting or blank text is no headers.
  Json headers = rpa_dict_param(context, node, "headers");
  std::string body = rpa_text_param(context, node, "body");

  std::vector<std::pair<std::string, std::string>> header_lines;
  bool has_content_type = false;
  for (const auto& [name, value] : headers.items()) {
    // Header values take variables and credentials like the address and the body.
    header_lines.emplace_back(name, rpa_resolve_text(context, json_value_to_text(value)));
    if (util::to_ascii_lower(name) == "content-type") has_content_type = true;
  }
  if (!body.empty() && !has_content_type) {
    try {
      (void)json::parse(body);
      header_lines.emplace_back("Content-Type", "application/json");
    } catch (const std::exception&) {
    }
  }

  // The transfer owns what it sends: a node past its limit leaves it, and the raised token
  // ends it at once.
  net::http::TransferResult result = rpa_run_blocking(context, [url, method, body, header_lines,
                                                                timeout_ms,
                                                                token = context.node_stop_token()] {
    StopFlag stop(token);
    for (const auto& [name, value] : header_lines)
      if (!net::http::is_header_name(name) || !net::http::is_header_value(value))
        throw util::Error("请求失败：builder error: invalid HTTP header");
    net::http::CurlHandle curl;
    rpa_http_client(curl, timeout_ms);
    curl.set_url(url);
    curl.set_method(method);
    if (!body.empty()) curl.set_body(body);
    bool user_content_type = false;
    for (const auto& [name, value] : header_lines) {
      curl.add_header(name, value);
      if (util::to_ascii_lower(name) == "content-type") user_content_type = true;
    }
    // libcurl would add a form content type and an Expect of its own to a request with a body.
    if (!user_content_type) curl.add_header("Content-Type:");
    curl.add_header("Expect:");
    // A stopped run ends the transfer instead of waiting for the server.
    net::http::TransferResult done = curl.perform(stop.get(), token);
    if (stop.raised()) throw util::Error(kRpaStopped);
    return done;
  });
  if (result.code != CURLE_OK && !result.head_received)
    throw util::Error("请求失败：" + result.error);
  if (result.code != CURLE_OK) throw util::Error("读取响应失败：" + result.error);

  Json response_headers = Json::object();
  for (const auto& [name, value] : result.headers)
    response_headers[util::to_valid_utf8(name)] = header_text(value);
  Json parsed;
  try {
    parsed = json::parse(result.body);
  } catch (const std::exception&) {
  }
  Json record = Json::object();
  record["status"] = result.status;
  record["headers"] = std::move(response_headers);
  record["body"] = util::to_valid_utf8(result.body);
  record["json"] = std::move(parsed);
  RpaNodeOutput output = rpa_write_output(context, node, std::move(record));
  output.message = "HTTP " + std::to_string(result.status) + "，" + output.message;
  return output;
}

// The file a download writes: a replacement of the target made when the first byte of a good
// answer arrives, published whole only when the answer is complete, so a cut answer, a stop,
// a full disk or a kill leaves the user's older file as it was.
class DownloadFile {
 public:
  explicit DownloadFile(std::string path) : path_(std::move(path)) {}
  // Makes the temporary beside the target; the error text when that fails.
  std::optional<std::string> open() {
    try {
      file_.emplace(path_);
    } catch (const util::FileError& e) {
      return std::string(std::strerror(e.error_number()));
    }
    return std::nullopt;
  }
  bool is_open() const { return file_.has_value(); }
  std::optional<std::string> write(std::string_view chunk) {
    try {
      file_->write(chunk);
    } catch (const util::FileError& e) {
      return std::string(std::strerror(e.error_number()));
    }
    return std::nullopt;
  }
  // Flushes the whole answer and puts it in the target's place.
  std::optional<std::string> commit() {
    try {
      file_->commit();
    } catch (const util::FileError& e) {
      return std::string(std::strerror(e.error_number()));
    }
    return std::nullopt;
  }

 private:
  std::string path_;
  std::optional<util::AtomicReplacement> file_;
};

RpaNodeOutput run_download(RpaExecutionContext& context, const RpaNode& node) {
  std::uint32_t timeout_ms = 0;
  std::string url = start_request(context, node, timeout_ms);
  std::string path = rpa_expand_home_path(rpa_path_param(context, node, "path"));
  rpa_ensure_parent_dir(path);
  std::uint64_t bytes = rpa_run_blocking(
      context, [url, path, timeout_ms, stop = context.node_stop_token()]() -> std::uint64_t {
        StopFlag stopped(stop);
        net::http::CurlHandle curl;
        rpa_http_client(curl, timeout_ms);
        curl.set_url(url);
        DownloadFile file(path);
        std::uint64_t count = 0;
        std::optional<std::string> failure;
        long status = 0;
        curl.set_body_sink([&](std::string_view chunk) {
          if (!file.is_open()) {
            curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
            if (status < 200 || status > 299) {
              failure = "下载失败，HTTP 状态码 " + std::to_string(status);
              return false;
            }
            if (auto error = file.open()) {
              failure = "创建文件失败：" + *error;
              return false;
            }
          }
          if (stop.stop_requested()) {
            failure = kRpaStopped;
            return false;
          }
          count += chunk.size();
          if (auto error = file.write(chunk)) {
            failure = "写入文件失败：" + *error;
            return false;
          }
          return true;
        });
        net::http::TransferResult result = curl.perform(stopped.get(), stop);
        if (stopped.raised()) throw util::Error(kRpaStopped);
        if (failure) throw util::Error(*failure);
        if (result.code != CURLE_OK && !result.head_received)
          throw util::Error("下载失败：" + result.error);
        if (result.status < 200 || result.status > 299)
          throw util::Error("下载失败，HTTP 状态码 " + std::to_string(result.status));
        if (result.code != CURLE_OK) throw util::Error("下载中断：" + result.error);
        if (!file.is_open())
          if (auto error = file.open()) throw util::Error("创建文件失败：" + *error);
        if (auto error = file.commit()) throw util::Error("写入文件失败：" + *error);
        return count;
      });
  return rpa_node_output_from_message("已下载 " + std::to_string(bytes) + " 字节到 " + path);
}

}  // namespace

RpaNodeOutput rpa_http_nodes(RpaExecutionContext& context, const RpaNode& node) {
  if (node.kind == "downloadFile") return run_download(context, node);
  return run_http_request(context, node);
}

}  // namespace halcyra::rpa
