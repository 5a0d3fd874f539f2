#include "net/http/multipart.hpp"

#include <filesystem>
#include <random>

#include "net/http/curl_transfer.hpp"
#include "net/http/streamed_body.hpp"
#include "net/local_file.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::net::http {
namespace {

constexpr const char* kReadUploadText = "读取上传文件失败: ";

std::string default_file_name(const std::string& path) {
  std::filesystem::path p(path);
  std::string last = p.filename().string();
  if (last.empty() || last == ".." || last == ".") return "file";
  return util::to_valid_utf8(last);
}

// type "/" subtype, both tokens, optionally followed by parameters.
bool is_mime_type(std::string_view text) {
  auto semicolon = text.find(';');
  std::string_view essence = text.substr(0, semicolon);
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  return is_method_token(essence.substr(0, slash)) && is_method_token(essence.substr(slash + 1));
}

// Quotes and line breaks in names are percent-encoded, as browsers do.
std::string form_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out + "\"";
}

std::string random_boundary() {
  std::random_device device;
  std::mt19937_64 random(device());
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%016llx-%016llx", (unsigned long long)random(),
                (unsigned long long)random());
  return buffer;
}

}  // namespace

HttpResponseRecord send_multipart_form_data(const std::string& request_id,
                                            const HttpMultipartFormDataOptions& options,
                                            std::stop_token stop) {
  HttpResponseRecord record;
  record.requestId = request_id;
  const std::uint32_t timeout = options.timeout.value_or(30000);
  const std::string response_type = options.responseType.value_or("auto");
  if (!is_method_token(options.method)) throw util::Error("不支持的 method: " + options.method);

  // The form: its framing and text fields held, each file opened now (one that cannot be
  // read rejects the call before anything is sent) and read as it is sent.
  const std::string boundary = random_boundary();
  StreamedBody body;
  for (const auto& part : options.parts) {
    body.add_text("--" + boundary + "\r\n");
    if (const auto* text = std::get_if<MultipartTextPart>(&part)) {
      body.add_text("Content-Disposition: form-data; name=" + form_quoted(text->name) +
                    "\r\n\r\n");
      body.add_text(text->value);
      body.add_text("\r\n");
      continue;
    }
    const auto& file = std::get<MultipartFilePart>(part);
    OpenedLocalFile opened = open_local_file(file.file_path, kReadUploadText);
    std::string file_name = file.file_name ? *file.file_name : default_file_name(file.file_path);
    std::string head = "Content-Disposition: form-data; name=" + form_quoted(file.name) +
                       "; filename=" + form_quoted(file_name) + "\r\n";
    if (file.content_type && !util::trim_unicode(*file.content_type).empty()) {
      if (!is_mime_type(*file.content_type) || !is_header_value(*file.content_type))
        throw util::Error("failed to parse mime type: " + *file.content_type);
      head += "Content-Type: " + *file.content_type + "\r\n";
    }
    body.add_text(head + "\r\n");
    body.add_file(std::move(opened.fd), opened.size);
    body.add_text("\r\n");
  }
  body.add_text("--" + boundary + "--\r\n");

  CurlHandle curl;
  if (timeout == 0) throw util::Error("operation timed out");
  try {
    util::Url u = util::parse_url(options.url);
    if (u.scheme != "http" && u.scheme != "https") throw util::Error("URL scheme is not allowed");
    curl.set_url(u.href());
  } catch (const util::UrlError& e) {
    throw util::Error(std::string("builder error: ") + e.what());
  }
  curl.set_timeout_ms(timeout);
  curl.follow_redirects(10);
  curl.set_streamed_body(body);
  if (options.method != "POST")
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, options.method.c_str());
  curl.add_header(std::string("User-Agent: ") + kMultipartUserAgent);
  if (options.headers)
    for (const auto& [name, value] : *options.headers) {
      if (util::to_ascii_lower(name) == "content-type") continue;
      if (!is_header_name(name) || !is_header_value(value))
        throw util::Error("builder error: invalid HTTP header");
      curl.add_header(name, value);
    }
  curl.add_header("Content-Type: multipart/form-data; boundary=" + boundary);
  curl.add_header("Expect:");

  TransferResult t = curl.perform(nullptr, stop);
  if (body.failure() && !stop.stop_requested())
    throw util::Error(kReadUploadText + *body.failure());
  if (t.code != CURLE_OK && !t.head_received) throw util::Error(t.error);
  HeaderMap headers = response_headers_to_map(t.headers);
  record.finalUrl = options.url;
  if (t.code != CURLE_OK) {
    record.success = false;
    record.statusCode = t.status;
    record.statusMessage = canonical_reason(t.status);
    record.headers = std::move(headers);
    record.error = t.error;
    record.code = "READ_RESPONSE_FAILED";
    return record;
  }
  record.success = true;
  fill_body(record, t.status, std::move(headers), std::move(t.body), response_type);
  return record;
}

}  // namespace halcyra::net::http
