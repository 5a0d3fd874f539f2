#include "features/search/match_line.hpp"

#include <charconv>
#include <cstring>

#include "util/base64.hpp"
#include "util/error.hpp"

namespace halcyra::search {

namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

  bool literal(std::string_view text) {
    if (static_cast<std::size_t>(end_ - p_) < text.size() ||
        std::memcmp(p_, text.data(), text.size()) != 0)
      return false;
    p_ += text.size();
    return true;
  }

  // A string with the short escapes only.
  bool string(std::string& out) {
    if (p_ == end_ || *p_++ != '"') return false;
    out.clear();
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20)
        ++p_;
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '"') return true;
      if (c != '\\' || p_ == end_) return false;
      switch (*p_++) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: return false;  // a Unicode escape and anything else: the general reader
      }
    }
  }

  // A plain decimal integer that fits 64 signed bits; a fraction, an exponent or a larger
  // number is left to the general reader.
  bool integer(std::int64_t& out) {
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0' && p_ + 1 != end_ && p_[1] >= '0' && p_[1] <= '9') return false;
    auto [next, error] = std::from_chars(start, end_, out);
    if (error != std::errc()) return false;
    p_ = next;
    return p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E');
  }

  bool at_end() const { return p_ == end_; }

 private:
  const char* p_;
  const char* const end_;
};

}  // namespace

bool scan_ripgrep_match_line(std::string_view line, RipgrepMatchLine& out) {
  Scanner s(line);
  out.submatch_count = 0;
  if (!s.literal(R"({"type":"match","data":{"path":{"text":)") || !s.string(out.path) ||
      !s.literal(R"(},"lines":{"text":)") || !s.string(out.lines) ||
      !s.literal(R"(},"line_number":)"))
    return false;
  if (s.literal("null")) {
    out.line_number.reset();
  } else {
    std::int64_t number = 0;
    if (!s.integer(number)) return false;
    out.line_number = number;
  }
  if (!s.literal(R"(,"absolute_offset":)") || !s.integer(out.absolute_offset) ||
      !s.literal(R"(,"submatches":[)"))
    return false;
  std::size_t count = 0;
  while (!s.literal("]")) {
    if (count > 0 && !s.literal(",")) return false;
    if (count == out.submatches.size()) out.submatches.emplace_back();
    RipgrepSubmatch& sub = out.submatches[count++];
    if (!s.literal(R"({"match":{"text":)") || !s.string(sub.text) || !s.literal(R"(},"start":)") ||
        !s.integer(sub.start) || !s.literal(R"(,"end":)") || !s.integer(sub.end) ||
        !s.literal("}"))
      return false;
  }
  if (!s.literal("}}") || !s.at_end()) return false;
  out.submatch_count = count;
  return true;
}

bool may_be_ripgrep_match(std::string_view line) {
  constexpr std::string_view kTypeKey = "{\"type\":\"";
  return line.substr(0, kTypeKey.size()) != kTypeKey ||
         line.substr(kTypeKey.size(), 6) == "match\"";
}

std::optional<std::string> text_or_bytes(const json::Json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  if (const json::Json* text = json::find_member(*value, "text"); text && text->is_string())
    return text->get<std::string>();
  if (const json::Json* bytes = json::find_member(*value, "bytes"); bytes && bytes->is_string()) {
    try {
      return util::base64_decode(bytes->get_ref<const std::string&>());
    } catch (const util::Error&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace halcyra::search
