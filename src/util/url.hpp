// URLs as browsers read them (the WHATWG URL Standard): parsing an absolute URL or a
// reference against a base, serialisation, origins and application/x-www-form-urlencoded
// query pairs.
//
// Hosts are lower-cased ASCII domains, IPv4 or IPv6 addresses; an international domain name
// (a host with non-ASCII letters) is refused rather than converted to punycode.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halcyra::util {

class UrlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Url {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised host ("[::1]" for IPv6)
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::vector<std::string> path;      // segments, already percent-encoded
  std::optional<std::string> opaque_path;  // for URLs such as "mailto:x" or "data:..."
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  bool is_special() const;
  // The port that origins compare: the written one, else the scheme's default.
  std::optional<std::uint16_t> port_or_default() const;
  std::string href() const;
  std::string path_text() const;
  // "scheme://host[:port]", or "null" for an opaque origin.
  std::string origin() const;
  bool has_opaque_origin() const;
};

// Throws UrlError whose text says why ("relative URL without a base", "empty host", ...).
Url parse_url(std::string_view input);
Url parse_url(std::string_view input, const Url& base);
std::optional<Url> try_parse_url(std::string_view input, const Url* base = nullptr);

// Same scheme, host and port (default ports filled in); opaque origins are never equal.
bool same_origin(const Url& a, const Url& b);

std::optional<std::uint16_t> default_port(std::string_view scheme);

// The application/x-www-form-urlencoded byte serializer: letters, digits and *-._ stay,
// a space becomes '+', every other byte is %XX in upper-case hex.
std::string form_urlencode(std::string_view text);
// RFC 3986 percent-encoding: letters, digits and -._~ stay, every other byte is %XX in
// upper-case hex (a space is %20). keep_slash leaves '/' as it is, for path texts.
std::string percent_encode(std::string_view text, bool keep_slash = false);
std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);
// Splits a query (without '?') into decoded name-value pairs ('+' is a space).
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query);
// Appends pairs to the URL's query after any query it has, joined by '&'.
void append_query_pairs(Url& url, const std::vector<std::pair<std::string, std::string>>& pairs);

// Every %XX (either case) becomes its byte; a '%' not followed by two hexadecimal digits and
// every other byte, '+' among them, stay as they are. The result may not be UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace halcyra::util
