#include "util/url.hpp"

#include <array>
#include <charconv>
#include <cstdio>

namespace halcyra::util {
namespace {

constexpr std::array<std::string_view, 6> kSpecialSchemes{"ftp",   "file", "http",
                                                          "https", "ws",   "wss"};

bool is_special_scheme(std::string_view s) {
  for (auto x : kSpecialSchemes)
    if (x == s) return true;
  return false;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery: return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || c == '[' || c == '\\' || c == ']' || c == '|';
  }
  return false;
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  static const char* kHex = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
}

std::string encoded(std::string_view text, EncodeSet set) {
  std::string out;
  append_encoded(out, text, set);
  return out;
}

// ---- hosts ---------------------------------------------------------------------------

std::string serialize_ipv4(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// A number of an IPv4 part: decimal, 0x hex or leading-0 octal; none when it is not one.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    v = v * radix + d;
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // saturate: anything this large fails anyway
  }
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    parts.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::string parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) throw UrlError("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) throw UrlError("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) throw UrlError("invalid IPv4 address");
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) throw UrlError("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return serialize_ipv4(static_cast<std::uint32_t>(address));
}

std::string parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t i = 0;
  const auto fail = [] { throw UrlError("invalid IPv6 address"); };
  auto at = [&](std::size_t k) { return k < in.size() ? in[k] : '\0'; };
  if (at(0) == ':') {
    if (at(1) != ':') fail();
    i = 2;
    compress = ++piece;
  }
  while (i < in.size()) {
    if (piece == 8) fail();
    if (in[i] == ':') {
      if (compress != -1) fail();
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && i < in.size() && is_hex(in[i])) {
      value = value * 16 + hex_value(in[i]);
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      if (length == 0) fail();
      i -= length;
      if (piece > 6) fail();
      int seen = 0;
      while (i < in.size()) {
        int v = -1;
        if (seen > 0) {
          if (in[i] == '.' && seen < 4) ++i;
          else fail();
        }
        if (!is_digit(at(i))) fail();
        while (is_digit(at(i))) {
          int n = in[i] - '0';
          if (v == -1) v = n;
          else if (v == 0) fail();
          else v = v * 10 + n;
          if (v > 255) fail();
          ++i;
        }
        address[piece] = std::uint16_t(address[piece] * 0x100 + v);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) fail();
      break;
    }
    if (at(i) == ':') {
      ++i;
      if (i >= in.size()) fail();
    } else if (i < in.size()) {
      fail();
    }
    address[piece++] = std::uint16_t(value);
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    fail();
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int k = 0; k < 8;) {
    if (address[k] != 0) { ++k; continue; }
    int start = k;
    while (k < 8 && address[k] == 0) ++k;
    if (k - start > best_len) { best = start; best_len = k - start; }
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int k = 0; k < 8; ++k) {
    if (ignore0 && address[k] == 0) continue;
    ignore0 = false;
    if (best == k) {
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", address[k]);
    out += buf;
    if (k != 7) out += ':';
  }
  return out + "]";
}

std::string parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') throw UrlError("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (unsigned char c : input)
      if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
          c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
          c == ']' || c == '^' || c == '|')
        throw UrlError("invalid domain character");
    return encoded(input, EncodeSet::C0);
  }
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80) throw UrlError("international domain names are not supported");
    if (u <= 0x20 || u == 0x7F || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' ||
        c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
        c == '|')
      throw UrlError("invalid domain character");
    c = lower(c);
  }
  if (domain.empty()) throw UrlError("empty host");
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// ---- paths ---------------------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4 && (s.substr(0, 3) == "%2e" || s.substr(0, 3) == "%2E") && s[3] == '.')
    return true;
  if (s.size() == 4 && s[0] == '.' && (s.substr(1) == "%2e" || s.substr(1) == "%2E")) return true;
  return s.size() == 6 && (s.substr(0, 3) == "%2e" || s.substr(0, 3) == "%2E") &&
         (s.substr(3) == "%2e" || s.substr(3) == "%2E");
}
bool is_drive_letter(std::string_view s, bool normalized = false) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_drive_letter(url.path[0], true)) return;
  if (!url.path.empty()) url.path.pop_back();
}

// Appends the segments of a path text (after the authority or a relative reference).
void parse_path(Url& url, std::string_view text) {
  const bool special = url.is_special();
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < text.size() && !(text[end] == '/' || (special && text[end] == '\\'))) ++end;
    std::string_view segment = text.substr(start, end - start);
    const bool last = end >= text.size();
    if (is_double_dot(segment)) {
      shorten_path(url);
      if (last) url.path.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) url.path.emplace_back();
    } else {
      std::string seg = encoded(segment, EncodeSet::Path);
      if (url.scheme == "file" && url.path.empty() && is_drive_letter(seg)) seg[1] = ':';
      url.path.push_back(std::move(seg));
    }
    if (last) break;
    start = end + 1;
  }
}

struct Pieces {
  std::string_view before_query;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

Pieces split_query_fragment(std::string_view s) {
  Pieces p;
  auto hash = s.find('#');
  if (hash != std::string_view::npos) {
    p.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  auto q = s.find('?');
  if (q != std::string_view::npos) {
    p.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  p.before_query = s;
  return p;
}

void set_query_fragment(Url& url, const Pieces& p) {
  if (p.query)
    url.query = encoded(*p.query, url.is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
  if (p.fragment) url.fragment = encoded(*p.fragment, EncodeSet::Fragment);
}

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

// Parses "userinfo@host:port" and fills the URL; returns nothing.
void parse_authority(Url& url, std::string_view authority) {
  const bool special = url.is_special();
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    url.username = encoded(userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos)
      url.password = encoded(userinfo.substr(colon + 1), EncodeSet::Userinfo);
    if (authority.empty()) throw UrlError("invalid host");
  }
  std::string_view host = authority;
  std::optional<std::string_view> port_text;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      host = authority.substr(0, i);
      port_text = authority.substr(i + 1);
      break;
    }
  }
  if (url.scheme == "file") {
    if (port_text) throw UrlError("invalid port number");
    std::string h = host.empty() ? std::string() : parse_host(host, true);
    url.host = h == "localhost" ? std::string() : h;
    return;
  }
  if (host.empty()) {
    if (special) throw UrlError("empty host");
    if (port_text || !url.username.empty() || !url.password.empty()) throw UrlError("empty host");
    url.host = std::string();
    return;
  }
  url.host = parse_host(host, special);
  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) throw UrlError("invalid port number");
      port = port * 10 + (c - '0');
      if (port > 65535) throw UrlError("invalid port number");
    }
    if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
  }
}

// The part after "scheme:" (or after "//" handling) of a URL that has an authority.
void parse_after_authority_start(Url& url, std::string_view rest) {
  const bool special = url.is_special();
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#' &&
         !(special && rest[end] == '\\'))
    ++end;
  parse_authority(url, rest.substr(0, end));
  Pieces p = split_query_fragment(rest.substr(end));
  if (!p.before_query.empty()) parse_path(url, p.before_query.substr(1));
  else if (special) url.path.emplace_back();
  set_query_fragment(url, p);
}

std::string clean_input(std::string_view input) {
  std::size_t b = 0, e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  std::string out;
  for (char c : input.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

Url parse_impl(std::string_view raw, const Url* base) {
  const std::string cleaned = clean_input(raw);
  std::string_view input = cleaned;

  // Scheme.
  std::optional<std::string> scheme;
  if (!input.empty() && is_alpha(input[0])) {
    std::size_t i = 1;
    while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' ||
                                input[i] == '-' || input[i] == '.'))
      ++i;
    if (i < input.size() && input[i] == ':') {
      std::string s;
      for (char c : input.substr(0, i)) s += lower(c);
      scheme = std::move(s);
      input.remove_prefix(i + 1);
    }
  }

  Url url;
  if (scheme) {
    url.scheme = *scheme;
    const bool special = url.is_special();
    if (special && base && base->scheme == url.scheme && url.scheme != "file" &&
        !(!input.empty() && is_slash(input[0], true))) {
      // "http:foo" against an http base is a relative reference.
      Url rel = parse_impl(std::string(input), base);
      return rel;
    }
    if (special) {
      std::size_t i = 0;
      while (i < input.size() && is_slash(input[i], true)) ++i;
      if (url.scheme == "file") {
        if (i >= 2) {
          parse_after_authority_start(url, input.substr(2));
        } else {
          url.host = std::string();
          Pieces p = split_query_fragment(input);
          parse_path(url,
                     p.before_query.substr(
                         p.before_query.empty() || !is_slash(p.before_query[0], true) ? 0 : 1));
          set_query_fragment(url, p);
        }
        return url;
      }
      parse_after_authority_start(url, input.substr(i));
      return url;
    }
    if (input.size() >= 2 && input[0] == '/' && input[1] == '/') {
      parse_after_authority_start(url, input.substr(2));
      return url;
    }
    Pieces p = split_query_fragment(input);
    if (!p.before_query.empty() && p.before_query[0] == '/') {
      parse_path(url, p.before_query.substr(1));
    } else {
      url.opaque_path = encoded(p.before_query, EncodeSet::C0);
    }
    set_query_fragment(url, p);
    return url;
  }

  if (!base) throw UrlError("relative URL without a base");
  if (base->opaque_path) {
    if (input.empty() || input[0] != '#')
      throw UrlError("relative URL with a cannot-be-a-base base");
    url = *base;
    url.fragment = encoded(input.substr(1), EncodeSet::Fragment);
    return url;
  }
  url.scheme = base->scheme;
  const bool special = url.is_special();
  if (input.size() >= 2 && is_slash(input[0], special) && is_slash(input[1], special)) {
    parse_after_authority_start(url, input.substr(2));
    return url;
  }
  url.username = base->username;
  url.password = base->password;
  url.host = base->host;
  url.port = base->port;
  if (input.empty()) {
    url.path = base->path;
    url.query = base->query;
    return url;
  }
  if (is_slash(input[0], special)) {
    Pieces p = split_query_fragment(input);
    parse_path(url, p.before_query.substr(1));
    set_query_fragment(url, p);
    return url;
  }
  if (input[0] == '?' || input[0] == '#') {
    url.path = base->path;
    if (input[0] == '#') url.query = base->query;
    set_query_fragment(url, split_query_fragment(input));
    return url;
  }
  url.path = base->path;
  shorten_path(url);
  Pieces p = split_query_fragment(input);
  parse_path(url, p.before_query);
  set_query_fragment(url, p);
  return url;
}

}  // namespace

bool Url::is_special() const { return is_special_scheme(scheme); }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  return port ? port : default_port(scheme);
}

std::string Url::path_text() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += path_text();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

bool Url::has_opaque_origin() const {
  return !(scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp") ||
         !host;
}

std::string Url::origin() const {
  if (has_opaque_origin()) return "null";
  std::string out = scheme + "://" + *host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

bool same_origin(const Url& a, const Url& b) {
  if (a.has_opaque_origin() || b.has_opaque_origin()) return false;
  return a.scheme == b.scheme && a.host == b.host && a.port_or_default() == b.port_or_default();
}

Url parse_url(std::string_view input) { return parse_impl(input, nullptr); }
Url parse_url(std::string_view input, const Url& base) { return parse_impl(input, &base); }

std::optional<Url> try_parse_url(std::string_view input, const Url* base) {
  try {
    return parse_impl(input, base);
  } catch (const UrlError&) {
    return std::nullopt;
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string form_urlencode(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_alpha(char(c)) || is_digit(char(c)) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string percent_encode(std::string_view text, bool keep_slash) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_alpha(char(c)) || is_digit(char(c)) || c == '-' || c == '.' || c == '_' || c == '~' ||
        (keep_slash && c == '/')) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto plus_decoded = [](std::string_view s) {
    std::string t(s);
    for (char& c : t)
      if (c == '+') c = ' ';
    return percent_decode(t);
  };
  for (auto part : split(query, '&')) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) pairs.emplace_back(plus_decoded(part), "");
    else pairs.emplace_back(plus_decoded(part.substr(0, eq)), plus_decoded(part.substr(eq + 1)));
  }
  return pairs;
}

void append_query_pairs(Url& url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string added = form_urlencode_pairs(pairs);
  if (url.query && !url.query->empty()) url.query = *url.query + "&" + added;
  else url.query = added;
}

}  // namespace halcyra::util
