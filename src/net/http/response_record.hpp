// The result record of both HTTP executors, and the small header, redirect and body helpers
// they share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"
#include "json/seeded_map.hpp"

namespace halcyra::net::http {

// Header name to one value; iteration order unspecified.
using HeaderMap = json::SeededStringMap<std::string>;

struct RedirectHop {
  std::string from;
  std::string to;
  std::uint32_t statusCode = 0;
};

struct HttpResponseRecord {
  std::string requestId;
  bool success = false;
  std::optional<std::uint32_t> statusCode;
  std::optional<std::string> statusMessage;
  std::optional<HeaderMap> headers;
  std::optional<json::Json> data;
  std::optional<std::string> rawData;
  std::optional<std::string> finalUrl;
  std::optional<std::uint32_t> redirectCount;
  std::optional<std::vector<RedirectHop>> redirectChain;
  std::optional<std::string> error;
  std::optional<std::string> code;
  // The answer's data is the text of rawData, held once (data itself stays absent): what
  // encode_response writes under both keys.
  bool data_is_text = false;
};

// The record as the commands answer it, used up. A data that is the body's text is written
// from the one text it holds, as two pre-written pieces the reply takes over (rawData's text
// is always such a piece, a parsed value moves in), so a body of a few hundred megabytes costs
// the record's text and its JSON strings, no copies of either.
json::Json encode_response(HttpResponseRecord&& record);

// The canonical reason phrase of a status code, or none.
std::optional<std::string> canonical_reason(unsigned status);
// A status as failure texts write it: "404 Not Found"; a code without a canonical phrase is
// followed by "<unknown status code>" ("599 <unknown status code>").
std::string status_with_reason(unsigned status);

// Headers as the client delivered them, lower-case names in order of arrival.
HeaderMap response_headers_to_map(const std::vector<std::pair<std::string, std::string>>& headers);
std::string redirect_method(std::string_view method, std::uint16_t status);
void remove_header_ignore_case(HeaderMap& headers, std::string_view name);

// True for a valid HTTP method token (RFC 9110 tchar, not empty).
bool is_method_token(std::string_view method);
// True for a valid header field name.
bool is_header_name(std::string_view name);
// False when a value holds a control character other than tab.
bool is_header_value(std::string_view value);

// What the value of a JSON response may hold as it is parsed (its nodes and members' keys,
// counted as they are read): past it the request fails with the code "RESPONSE_TOO_LARGE",
// its text kept as data, never a tree of gigabytes from a body of a few hundred megabytes.
inline constexpr std::size_t kResponseValueHeldBytes = std::size_t{512} << 20;

// Fills statusCode .. rawData of a record from a read response, by response type; a JSON body
// is read within kResponseValueHeldBytes. The body is used up: a body that is already its own
// text becomes rawData without a copy.
void fill_body(HttpResponseRecord& record, unsigned status, HeaderMap headers, std::string&& body,
               std::string_view response_type);

}  // namespace halcyra::net::http

// Headers are written in the map's own order, as they are held.
template <>
struct halcyra::json::Encoder<halcyra::net::http::HeaderMap> {
  static Json encode(const halcyra::net::http::HeaderMap& headers) {
    Json out = Json::object();
    for (const auto& [name, value] : headers) out[name] = value;
    return out;
  }
};

HALCYRA_RECORD(halcyra::net::http::RedirectHop, "RedirectHop", field("from", &T::from),
               field("to", &T::to), field("statusCode", &T::statusCode));

// Every key is always written, absent values as null.
HALCYRA_RECORD(halcyra::net::http::HttpResponseRecord, "HttpResponseRecord",
               field("requestId", &T::requestId), field("success", &T::success),
               field("statusCode", &T::statusCode), field("statusMessage", &T::statusMessage),
               field("headers", &T::headers), field("data", &T::data),
               field("rawData", &T::rawData), field("finalUrl", &T::finalUrl),
               field("redirectCount", &T::redirectCount), field("redirectChain", &T::redirectChain),
               field("error", &T::error), field("code", &T::code));
