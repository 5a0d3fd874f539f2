#include "net/http/response_record.hpp"

#include "net/http/charset.hpp"
#include "json/string_size.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace halcyra::net::http {

std::optional<std::string> canonical_reason(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return std::nullopt;
  }
}

std::string status_with_reason(unsigned status) {
  return std::to_string(status) + " " + canonical_reason(status).value_or("<unknown status code>");
}

HeaderMap response_headers_to_map(const std::vector<std::pair<std::string, std::string>>& headers) {
  HeaderMap map;
  for (const auto& [name, value] : headers) {
    bool visible = true;
    for (unsigned char c : value) visible = visible && (c == 9 || (c >= 32 && c <= 126));
    map[util::to_ascii_lower(name)] = visible ? value : std::string();
  }
  return map;
}

std::string redirect_method(std::string_view method, std::uint16_t status) {
  // Methods are tokens (ASCII), so ASCII upper-casing is the full case mapping here.
  std::string upper(method);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  if ((status == 301 || status == 302 || status == 303) && upper != "GET" && upper != "HEAD")
    return "GET";
  return upper;
}

void remove_header_ignore_case(HeaderMap& headers, std::string_view name) {
  const std::string wanted = util::to_ascii_lower(name);
  for (auto it = headers.begin(); it != headers.end();) {
    if (util::to_ascii_lower(it->first) == wanted)
      it = headers.erase(it);
    else
      ++it;
  }
}

namespace {
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}
}  // namespace

bool is_method_token(std::string_view method) {
  if (method.empty()) return false;
  for (unsigned char c : method)
    if (!is_tchar(c)) return false;
  return true;
}

bool is_header_name(std::string_view name) {
  return is_method_token(name);
}

bool is_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 32 && c != 9) || c == 127) return false;
  return true;
}

void fill_body(HttpResponseRecord& record, unsigned status, HeaderMap headers, std::string&& body,
               std::string_view response_type) {
  std::string content_type;
  if (auto it = headers.find("content-type"); it != headers.end())
    content_type = it->second;
  else if (auto it2 = headers.find("Content-Type"); it2 != headers.end())
    content_type = it2->second;
  content_type = util::to_ascii_lower(content_type);
  record.statusCode = status;
  record.statusMessage = canonical_reason(status);
  record.headers = std::move(headers);
  if (response_type == "base64") {
    record.data = json::Json(util::base64_encode(body));
    record.rawData.reset();
    return;
  }
  std::string text = body_is_its_text(body, content_type) ? std::move(body)
                                                          : decode_body_text(body, content_type);
  std::string().swap(body);
  bool parsed = false;
  if (response_type == "json" ||
      (response_type == "auto" && content_type.find("application/json") != std::string::npos)) {
    json::ParseOptions options;
    options.max_held_bytes = kResponseValueHeldBytes;
    try {
      record.data = json::parse(text, options);
      parsed = true;
    } catch (const json::ParseError& e) {
      // A body that is not JSON stays its text. One whose value would hold more than the
      // budget is told as the request's failure, its text kept.
      if (e.cause() == "document too large to hold") {
        record.success = false;
        record.code = "RESPONSE_TOO_LARGE";
        record.error = "response JSON larger than " + std::to_string(kResponseValueHeldBytes) +
                       " bytes once held as a value";
      }
    }
  }
  if (!parsed) {
    record.data.reset();
    record.data_is_text = true;
  }
  record.rawData = std::move(text);
}

namespace {

// A text written as a JSON string into a block of its own, for the reply to take over.
std::vector<std::uint8_t> string_piece(std::string_view text) {
  // The exact size, and room for the writer's last block stored ahead of its checks.
  std::vector<std::uint8_t> out(json::string_text_size(text) + 64);
  char* start = reinterpret_cast<char*>(out.data());
  char* end = json::write_string_at(start, text);
  out.resize(static_cast<std::size_t>(end - start));
  return out;
}

}  // namespace

json::Json encode_response(HttpResponseRecord&& record) {
  if (!record.rawData) return json::encode(record);
  // The body's text and a parsed value move into the answer rather than being copied.
  std::string text = std::move(*record.rawData);
  record.rawData.reset();
  std::optional<json::Json> value = std::move(record.data);
  record.data.reset();
  json::Json out = json::encode(record);
  // The text is written once and goes; a data that is the text gets a copy of what was
  // written, so the body's text and its two JSON strings are never held at once.
  std::vector<std::uint8_t> written = string_piece(text);
  std::string().swap(text);
  if (record.data_is_text)
    out["data"] = json::raw_json(std::vector<std::uint8_t>(written));
  else if (value)
    out["data"] = std::move(*value);
  out["rawData"] = json::raw_json(std::move(written));
  return out;
}

}  // namespace halcyra::net::http
