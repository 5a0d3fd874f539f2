#include "net/http/response_record.hpp"
#include "util/base64.hpp"

#include <atomic>
#include <chrono>

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include "util/text.hpp"

namespace halcyra::net::http {

json::Json to_json(const HttpResponseRecord& r) {
  auto opt = [](const auto& v) { return v ? json::Json(*v) : json::Json(nullptr); };
  json::Json out = json::Json::object();
  out["requestId"] = r.requestId;
  out["success"] = r.success;
  out["statusCode"] = opt(r.statusCode);
  out["statusMessage"] = opt(r.statusMessage);
  if (r.headers) {
    json::Json h = json::Json::object();
    for (const auto& [k, v] : *r.headers) h[k] = v;
    out["headers"] = std::move(h);
  } else {
    out["headers"] = nullptr;
  }
  out["data"] = r.data ? *r.data : json::Json(nullptr);
  out["rawData"] = opt(r.rawData);
  out["finalUrl"] = opt(r.finalUrl);
  out["redirectCount"] = opt(r.redirectCount);
  out["redirectChain"] = r.redirectChain ? json::encode(*r.redirectChain) : json::Json(nullptr);
  out["error"] = opt(r.error);
  out["code"] = opt(r.code);
  return out;
}

std::optional<std::string> canonical_reason(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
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
    default: return std::nullopt;
  }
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
    if (util::to_ascii_lower(it->first) == wanted) it = headers.erase(it);
    else ++it;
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

bool is_header_name(std::string_view name) { return is_method_token(name); }

bool is_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 32 && c != 9) || c == 127) return false;
  return true;
}

namespace {

// WHATWG encoding labels to the converter names ICU knows. UTF-8 is decoded by ourselves.
const char* encoding_for_label(std::string label) {
  struct Entry {
    const char* converter;
    std::initializer_list<const char*> labels;
  };
  static const Entry kTable[] = {
      {"UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
      {"UTF-16LE", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
      {"UTF-16BE", {"unicodefffe", "utf-16be"}},
      {"windows-1252", {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
                        "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1",
                        "latin1", "us-ascii", "windows-1252", "x-cp1252"}},
      {"ISO-8859-2", {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "l2", "latin2"}},
      {"ISO-8859-5", {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5"}},
      {"ISO-8859-7", {"greek", "greek8", "iso-8859-7", "iso8859-7", "iso88597", "iso_8859-7", "sun_eu_greek"}},
      {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
      {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
      {"KOI8-U", {"koi8-ru", "koi8-u"}},
      {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
      {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
      {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
      {"windows-1254", {"cp1254", "windows-1254", "x-cp1254", "iso-8859-9", "latin5", "l5", "iso8859-9"}},
      {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
      {"windows-874", {"dos-874", "iso-8859-11", "tis-620", "windows-874"}},
      {"GBK", {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
               "iso-ir-58", "x-gbk"}},
      {"gb18030", {"gb18030"}},
      {"windows-950-2000", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
      {"Shift_JIS", {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
      {"windows-949", {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
                       "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
  };
  for (const auto& entry : kTable)
    for (const char* l : entry.labels)
      if (label == l) return entry.converter;
  return nullptr;
}

std::string charset_label(std::string_view content_type) {
  std::string lower = util::to_ascii_lower(content_type);
  auto at = lower.find("charset=");
  while (at != std::string::npos && at > 0 && lower[at - 1] != ';' && lower[at - 1] != ' ' && lower[at - 1] != '\t')
    at = lower.find("charset=", at + 1);
  if (at == std::string::npos) return {};
  std::string value = lower.substr(at + 8);
  auto end = value.find(';');
  if (end != std::string::npos) value.resize(end);
  auto trim = [](std::string s) {
    std::size_t b = s.find_first_not_of(" \t\"'"), e = s.find_last_not_of(" \t\"'");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  };
  return trim(value);
}

std::string decode_with(const char* converter, std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(converter, &status);
  if (U_FAILURE(status)) return util::to_valid_utf8(bytes);
  std::u16string wide(bytes.size() * 2 + 16, u'\0');
  int32_t length = ucnv_toUChars(conv, wide.data(), int32_t(wide.size()), bytes.data(),
                                 int32_t(bytes.size()), &status);
  ucnv_close(conv);
  if (U_FAILURE(status)) return util::to_valid_utf8(bytes);
  std::string out(std::size_t(length) * 3 + 4, '\0');
  int32_t out_length = 0;
  UErrorCode to8 = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), int32_t(out.size()), &out_length,
                     reinterpret_cast<const UChar*>(wide.data()), length, 0xFFFD, nullptr, &to8);
  out.resize(std::size_t(out_length));
  return out;
}

}  // namespace

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") return util::to_valid_utf8(body.substr(3));
  if (body.size() >= 2 && body.substr(0, 2) == "\xFF\xFE") return decode_with("UTF-16LE", body.substr(2));
  if (body.size() >= 2 && body.substr(0, 2) == "\xFE\xFF") return decode_with("UTF-16BE", body.substr(2));
  const char* converter = encoding_for_label(charset_label(content_type));
  if (!converter || std::string_view(converter) == "UTF-8") return util::to_valid_utf8(body);
  return decode_with(converter, body);
}

void fill_body(HttpResponseRecord& record, unsigned status, HeaderMap headers, const std::string& body,
               std::string_view response_type) {
  std::string content_type;
  if (auto it = headers.find("content-type"); it != headers.end()) content_type = it->second;
  else if (auto it2 = headers.find("Content-Type"); it2 != headers.end()) content_type = it2->second;
  content_type = util::to_ascii_lower(content_type);
  record.statusCode = status;
  record.statusMessage = canonical_reason(status);
  record.headers = std::move(headers);
  if (response_type == "base64") {
    record.data = json::Json(util::base64_encode(body));
    record.rawData.reset();
    return;
  }
  std::string text = decode_body_text(body, content_type);
  record.data = json::Json(text);
  if (response_type == "json" ||
      (response_type == "auto" && content_type.find("application/json") != std::string::npos)) {
    try {
      record.data = json::parse(text);
    } catch (const std::exception&) {
    }
  }
  record.rawData = std::move(text);
}

std::int64_t wall_clock_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

std::string next_request_id() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t n = counter.fetch_add(1) + 1;
  return "http_" + std::to_string(wall_clock_ms()) + "_" + std::to_string(n);
}

}  // namespace halcyra::net::http
