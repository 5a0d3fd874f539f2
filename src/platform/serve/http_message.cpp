// The texts of HTTP heads: a request head parsed strictly, an answer's head written, reason
// phrases, and the JSON answers and Content-Type test the servers share.
#include "platform/serve/http_server.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "json/json.hpp"
#include "platform/serve/http_server_internal.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::platform {

namespace {

// A character of a header name (RFC 9110 "tchar").
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The value of the head's Content-Length headers: each may be a list, and every value must be
// the same decimal number (a number past the largest size_t reads as that). False when they
// disagree or one is not a number.
bool read_content_length(const HttpRequest& request, std::optional<std::size_t>& length) {
  for (const auto& [name, value] : request.headers) {
    if (!iequals(name, "Content-Length")) continue;
    std::string_view rest = value;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view item = trim_blanks(rest.substr(0, comma));
      if (item.empty() || item.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
      std::size_t number = 0;
      auto [ptr, error] = std::from_chars(item.data(), item.data() + item.size(), number);
      if (error == std::errc::result_out_of_range) number = SIZE_MAX;
      else if (error != std::errc() || ptr != item.data() + item.size()) return false;
      if (length && *length != number) return false;
      length = number;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return true;
}

}  // namespace

std::optional<std::pair<std::string_view, std::size_t>> next_line(std::string_view in,
                                                                  std::size_t at) {
  std::size_t lf = in.find('\n', at);
  if (lf == std::string_view::npos) return std::nullopt;
  std::size_t end = lf > at && in[lf - 1] == '\r' ? lf - 1 : lf;
  return std::pair{in.substr(at, end - at), lf + 1};
}

// A bare LF ends a line as CR LF does (as a proxy in front may read it), so no LF is ever part
// of a field, and a head whose lines end with LF alone is read, not left to its deadline.
std::optional<HeadEnd> find_head_end(std::string_view in, std::size_t from) {
  for (std::size_t lf = in.find('\n', from); lf != std::string_view::npos;
       lf = in.find('\n', lf + 1)) {
    std::size_t next = lf + 1;
    if (next < in.size() && in[next] == '\r') ++next;
    if (next < in.size() && in[next] == '\n') return HeadEnd{lf + 1, next + 1};
  }
  return std::nullopt;
}

// Parses "METHOD TARGET HTTP/1.x" and the header lines; the reason the head is refused with a
// 400 (505 for another major version), or empty.
HeadFault parse_head(std::string_view head, HttpRequest& request, bool& keep_alive) {
  constexpr std::string_view kMalformed = "malformed request";
  // A NUL, or a CR that does not end a line, is in no valid head; a recipient that let it
  // through would read the head differently from one behind it.
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\0') return "invalid character in the request head";
    if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n'))
      return "invalid character in the request head";
  }
  auto first_line = next_line(head, 0);
  std::string_view line = first_line ? first_line->first : head;
  std::size_t first = line.find(' ');
  std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return kMalformed;
  // "HTTP/" DIGIT "." DIGIT (RFC 9112): a later 1.x is read as 1.1, the highest this server
  // speaks (RFC 9110 2.5); another major version is answered 505.
  std::string_view version = line.substr(second + 1);
  auto digit = [&](std::size_t at) { return version[at] >= '0' && version[at] <= '9'; };
  if (version.size() != 8 || !version.starts_with("HTTP/") || !digit(5) || version[6] != '.' ||
      !digit(7))
    return kMalformed;
  if (version[5] != '1') return {505, "HTTP version not supported"};
  request.minor_version = version[7] == '0' ? 0 : 1;
  request.method = std::string(line.substr(0, first));
  request.target = std::string(line.substr(first + 1, second - first - 1));
  if (request.method.empty() || request.target.empty()) return kMalformed;
  std::string_view target = request.target;
  // The absolute form ("http://host/path?query"), which a server must take as well: its path
  // and query are read as the origin form's, and its authority stands for the Host header.
  std::optional<std::string> authority;
  if (target.front() != '/' && target != "*") {
    std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return kMalformed;
    std::string scheme = util::to_ascii_lower(target.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") return kMalformed;
    target.remove_prefix(scheme_end + 3);
    std::size_t path_at = target.find_first_of("/?");
    authority = std::string(target.substr(0, path_at));
    if (authority->empty()) return kMalformed;
    std::string_view rest =
        path_at == std::string_view::npos ? std::string_view() : target.substr(path_at);
    std::string origin_form = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
    request.target = std::move(origin_form);
    target = request.target;
  }
  std::size_t question = target.find('?');
  request.path = util::percent_decode(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  std::size_t at = first_line ? first_line->second : head.size();
  while (at < head.size()) {
    auto next = next_line(head, at);
    std::string_view header = next ? next->first : head.substr(at);
    at = next ? next->second : head.size();
    if (header.empty()) continue;
    // A line that starts with a blank continues the one before (obsolete folding): refused,
    // never read as a field of its own name.
    if (header.front() == ' ' || header.front() == '\t')
      return "obsolete line folding in the request head";
    std::size_t colon = header.find(':');
    if (colon == 0 || colon == std::string_view::npos) return kMalformed;
    std::string_view name = header.substr(0, colon);
    for (char c : name)
      if (!is_token_char(static_cast<unsigned char>(c))) return "invalid header field name";
    request.headers.emplace_back(std::string(name),
                                 std::string(trim_blanks(header.substr(colon + 1))));
  }
  if (!read_content_length(request, request.content_length))
    return "conflicting or invalid Content-Length";
  // Which of the two frames the body is a matter of who reads it: refused rather than guessed.
  if (request.content_length && request.has_header("Transfer-Encoding"))
    return "Content-Length together with Transfer-Encoding";
  // Codings spread over several headers are one list whose last must be chunked: one reader
  // may take the first header alone and another the whole list.
  std::size_t codings = 0;
  for (const auto& [name, value] : request.headers)
    codings += iequals(name, "Transfer-Encoding") ? 1 : 0;
  if (codings > 1) return "several Transfer-Encoding headers";
  std::size_t hosts = 0;
  for (const auto& [name, value] : request.headers) hosts += iequals(name, "Host") ? 1 : 0;
  if (hosts > 1 || (request.minor_version == 1 && hosts == 0))
    return "an HTTP/1.1 request needs exactly one Host header";
  // Credentials are one value: with two, one reader may check the first and another use the last.
  std::size_t credentials = 0;
  for (const auto& [name, value] : request.headers)
    credentials += iequals(name, "Authorization") ? 1 : 0;
  if (credentials > 1) return "several Authorization headers";
  if (authority) {
    auto host = std::find_if(request.headers.begin(), request.headers.end(),
                             [](const auto& field) { return iequals(field.first, "Host"); });
    if (host == request.headers.end()) request.headers.emplace_back("Host", *authority);
    else host->second = *authority;
  }
  // Connection is a list of options: "close" anywhere in it ends the connection after the
  // answer, whatever else it names.
  bool close = false;
  bool keep = false;
  for (const auto& [name, value] : request.headers) {
    if (!iequals(name, "Connection")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view option = trim_blanks(rest.substr(0, comma));
      close = close || iequals(option, "close");
      keep = keep || iequals(option, "keep-alive");
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  keep_alive = !close && (request.minor_version == 1 || keep);
  return {};
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && util::starts_with_ascii_case_insensitive(a, b);
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

HttpResponse json_text_response(int status, std::string_view text) {
  HttpResponse response;
  response.status = status;
  response.content_type = "application/json";
  json::write_string(response.body, text);
  return response;
}

bool is_json_content_type(std::string_view content_type) {
  const std::string type =
      util::to_ascii_lower(trim_blanks(content_type.substr(0, content_type.find(';'))));
  constexpr std::string_view kApplication = "application/";
  if (!type.starts_with(kApplication)) return false;
  const std::string_view subtype = std::string_view(type).substr(kApplication.size());
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

bool content_type_is(std::string_view content_type, std::string_view type) {
  return iequals(trim_blanks(content_type.substr(0, content_type.find(';'))), type);
}

HttpResponse json_content_type_refusal() {
  HttpResponse response;
  response.status = 415;
  response.content_type = "text/plain; charset=utf-8";
  response.body = "Expected request with `Content-Type: application/json`";
  return response;
}

std::string_view http_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: break;
  }
  switch (status / 100) {
    case 1: return "Informational";
    case 2: return "Success";
    case 3: return "Redirection";
    case 4: return "Client Error";
    default: return "Server Error";
  }
}

bool http_status_has_body(int status) {
  return status >= 200 && status != 204 && status != 304;
}

std::string http_response_head(const HttpResponse& response, bool keep_alive) {
  std::string head;
  head.reserve(160);
  head += "HTTP/1.1 ";
  head += std::to_string(response.status);
  head += ' ';
  head += http_reason_phrase(response.status);
  head += "\r\n";
  if (!response.content_type.empty()) {
    head += "Content-Type: ";
    head += response.content_type;
    head += "\r\n";
  }
  for (const auto& [name, value] : response.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (http_status_has_body(response.status)) {
    head += "Content-Length: ";
    head += std::to_string(response.body.size() + response.pieces.size());
    head += "\r\n";
  }
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace halcyra::platform
