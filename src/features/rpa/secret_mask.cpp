#include "features/rpa/secret_mask.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include "features/rpa/values.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::rpa {

using json::Json;

namespace {

constexpr std::size_t kNone = std::string_view::npos;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at text[at], or -1.
long hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  long value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    int digit = hex_digit(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The JSON escape at text[at] (which is a backslash): the character it stands for and its
// length, or length 0.
std::pair<char32_t, std::size_t> json_escape(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size()) return {0, 0};
  switch (text[at + 1]) {
    case '"': return {U'"', 2};
    case '\\': return {U'\\', 2};
    case '/': return {U'/', 2};
    case 'b': return {U'\b', 2};
    case 'f': return {U'\f', 2};
    case 'n': return {U'\n', 2};
    case 'r': return {U'\r', 2};
    case 't': return {U'\t', 2};
    case 'u': break;
    default: return {0, 0};
  }
  long unit = hex4(text, at + 2);
  if (unit < 0) return {0, 0};
  if (unit >= 0xD800 && unit <= 0xDBFF && at + 12 <= text.size() && text[at + 6] == '\\' &&
      text[at + 7] == 'u') {
    long low = hex4(text, at + 8);
    if (low >= 0xDC00 && low <= 0xDFFF)
      return {static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)), 12};
  }
  return {static_cast<char32_t>(unit), 6};
}

// The HTML character reference at text[at] (which is an ampersand): one of the five names an
// escaper writes or a decimal or hexadecimal number, with its ";"; the character it stands for
// and its length, or length 0.
std::pair<char32_t, std::size_t> html_reference(std::string_view text, std::size_t at) {
  static constexpr std::pair<std::string_view, char32_t> kNamed[] = {
      {"&amp;", U'&'}, {"&lt;", U'<'}, {"&gt;", U'>'}, {"&quot;", U'"'}, {"&apos;", U'\''}};
  for (const auto& [name, character] : kNamed)
    if (text.compare(at, name.size(), name) == 0) return {character, name.size()};
  if (at + 3 >= text.size() || text[at + 1] != '#') return {0, 0};
  const bool hex = text[at + 2] == 'x' || text[at + 2] == 'X';
  std::size_t pos = at + (hex ? 3 : 2);
  const std::size_t digits = pos;
  char32_t value = 0;
  for (; pos < text.size() && pos - digits < 8; ++pos) {
    int digit = hex_digit(text[pos]);
    if (digit < 0 || (!hex && digit > 9)) break;
    value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
  }
  if (pos == digits || pos >= text.size() || text[pos] != ';') return {0, 0};
  return {value, pos + 1 - at};
}

// Where the character's bytes end when they stand at text[at] percent-encoded, each byte as
// it is or as "%HH" in either case, a blank also as "+"; kNone when they do not.
std::size_t percent_match(std::string_view text, std::size_t at, std::string_view bytes) {
  for (char byte : bytes) {
    if (at >= text.size()) return kNone;
    if (text[at] == byte) {
      ++at;
    } else if (byte == ' ' && text[at] == '+') {
      ++at;
    } else if (text[at] == '%' && at + 2 < text.size() + 0 && hex_digit(text[at + 1]) >= 0 &&
               hex_digit(text[at + 2]) >= 0 &&
               static_cast<char>(hex_digit(text[at + 1]) * 16 + hex_digit(text[at + 2])) == byte) {
      at += 3;
    } else {
      return kNone;
    }
  }
  return at;
}

// Letters (with their marks) and digits of every script.
bool is_word_character(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  static const re2::RE2 kWord(R"([\p{L}\p{M}\p{N}])");
  std::string bytes;
  util::append_utf8(bytes, c);
  return re2::RE2::FullMatch(bytes, kWord);
}

bool word_before(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  std::size_t start = at - 1;
  while (start > 0 && at - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  std::size_t pos = start;
  char32_t c = util::decode_utf8(text, pos);
  return pos == at && is_word_character(c);
}

bool word_after(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  return is_word_character(util::decode_utf8(text, at));
}

// The text positions one reading of a form can have reached; a few at most in any real text
// (several readings only where backslashes or percent signs could be escapes).
class Positions {
 public:
  void clear() { size_ = 0; }
  bool empty() const { return size_ == 0; }
  void keep(std::size_t p) {
    if (p == kNone || size_ == kCapacity) return;
    for (std::size_t i = 0; i < size_; ++i)
      if (at_[i] == p) return;
    at_[size_++] = p;
  }
  const std::size_t* begin() const { return at_; }
  const std::size_t* end() const { return at_ + size_; }

 private:
  static constexpr std::size_t kCapacity = 16;
  std::size_t at_[kCapacity] = {};
  std::size_t size_ = 0;
};

// Where the form ends when it stands at text[at], each of its characters as it is, as a JSON
// escape, an HTML reference or percent-encoded; the furthest end when several readings fit,
// kNone when none does.
std::size_t match_at(std::string_view text, std::size_t at, std::string_view form,
                     const std::vector<std::size_t>& ends) {
  if (text.compare(at, form.size(), form) == 0) return at + form.size();
  Positions reached, next;
  reached.keep(at);
  std::size_t begin = 0;
  for (std::size_t end : ends) {
    std::string_view bytes = form.substr(begin, end - begin);
    std::size_t pos = 0;
    char32_t character = util::decode_utf8(bytes, pos);
    next.clear();
    for (std::size_t p : reached) {
      next.keep(percent_match(text, p, bytes));  // also the bytes as they are
      if (p < text.size() && text[p] == '\\') {
        auto [escaped, length] = json_escape(text, p);
        if (length != 0 && escaped == character) next.keep(p + length);
      } else if (p < text.size() && text[p] == '&') {
        auto [referenced, length] = html_reference(text, p);
        if (length != 0 && referenced == character) next.keep(p + length);
      }
    }
    if (next.empty()) return kNone;
    std::swap(reached, next);
    begin = end;
  }
  return *std::max_element(reached.begin(), reached.end());
}

}  // namespace

void RpaSecretMask::add_locked(std::string_view text, const std::string& placeholder,
                              bool as_given) {
  if (text.empty()) return;
  for (Form& known : forms_)
    if (known.text == text) {
      known.as_given = known.as_given || as_given;
      return;
    }
  Form form;
  form.text = std::string(text);
  for (std::size_t pos = 0; pos < form.text.size();) {
    util::decode_utf8(form.text, pos);
    form.ends.push_back(pos);
  }
  form.whole_word = form.ends.size() < 4;
  form.as_given = as_given;
  form.placeholder = placeholder;
  forms_.push_back(std::move(form));
}

// The bytes inside a longer base64 text, after k other bytes (k = 0, 1, 2: every alignment):
// the characters their bits alone decide, and those to the end of the padded text for bytes
// that end it. The leading characters that hold bits of the bytes before are left out.
void RpaSecretMask::add_base64_locked(std::string_view bytes, const std::string& placeholder) {
  for (std::size_t k = 0; k < 3; ++k) {
    std::string encoded = util::base64_encode(std::string(k, '\0') + std::string(bytes));
    const std::size_t lead = (8 * k + 5) / 6;
    const std::size_t decided = (8 * (k + bytes.size())) / 6;
    for (std::size_t end : {decided, encoded.size()})
      if (end >= lead + 4) add_locked(std::string_view(encoded).substr(lead, end - lead),
                                      placeholder, false);
  }
}

void RpaSecretMask::add(std::string_view name, const std::string& secret) {
  if (secret.empty()) return;
  std::string placeholder = "{{credential:" + std::string(name) + "}}";
  std::string decoded = util::percent_decode(secret);
  // Nodes trim what they read (a webhook token, a required text); a connection text's user and
  // password are percent-decoded before they are used.
  const std::string_view given[] = {secret, util::trim_unicode(secret), decoded,
                                    util::trim_unicode(decoded)};
  std::lock_guard lock(mutex_);
  for (std::string_view form : given) add_locked(form, placeholder, true);
  for (std::size_t i = 0; i < std::size(given); ++i)
    if (std::find(given, given + i, given[i]) == given + i && !given[i].empty())
      add_base64_locked(given[i], placeholder);
}

void RpaSecretMask::add_basic_authorization(std::string_view user, std::string_view password) {
  std::lock_guard lock(mutex_);
  for (std::string_view part : {password, user}) {
    auto masked = mask_locked(part);
    if (!masked) continue;
    // The placeholder the part's secret shows.
    RpaInsertedRanges shown = rpa_credential_placeholder_ranges(*masked);
    if (shown.empty()) continue;
    std::string placeholder = masked->substr(shown[0].first, shown[0].second - shown[0].first);
    add_locked(util::base64_encode(std::string(user) + ":" + std::string(password)), placeholder,
               false);
    return;
  }
}

bool RpaSecretMask::empty() const {
  std::lock_guard lock(mutex_);
  return forms_.empty();
}

// One pass from left to right: at each place the form reaching furthest is replaced, so a
// placeholder put in is never scanned again. Each form's next occurrence is kept until the
// pass moves beyond it. With a limit, occurrences are looked for only as far as the output can
// still grow, so a long text costs the part of it before the cut.
std::optional<std::string> RpaSecretMask::scan_locked(std::string_view text, std::size_t limit,
                                                      RpaCutUnit unit, bool* cut) const {
  const bool limited = limit != kNone;
  if (!limited && (forms_.empty() || text.empty())) return std::nullopt;
  const RpaInsertedRanges placeholders = rpa_credential_placeholder_ranges(text);
  auto acceptable = [&](const Form& form, std::size_t begin, std::size_t end) {
    for (const auto& [from, to] : placeholders)
      if (begin < to && end > from && !(begin <= from && end >= to)) return false;
    return !form.whole_word || (!word_before(text, begin) && !word_after(text, end));
  };
  auto find_from = [&](const Form& form, std::size_t from,
                       std::size_t horizon) -> std::pair<std::size_t, std::size_t> {
    const char first = form.text[0];
    for (std::size_t at = from; at < horizon; ++at) {
      char c = text[at];
      if (c != first && c != '\\' && c != '%' && c != '&' && !(c == '+' && first == ' '))
        continue;
      std::size_t end = match_at(text, at, form.text, form.ends);
      if (end != kNone && acceptable(form, at, end)) return {at, end};
    }
    return {kNone, kNone};
  };
  // Each form's next occurrence, and how far the text was searched when none was found.
  struct Next {
    std::size_t begin = kNone;
    std::size_t end = 0;
    std::size_t searched = 0;
    bool known = false;
  };
  std::vector<Next> next(forms_.size());
  std::string out;
  std::size_t copied = 0;
  std::size_t remaining = limit;  // output units still allowed
  bool masked = false;
  auto units_of = [&](std::string_view piece) {
    if (unit == RpaCutUnit::kBytes) return piece.size();
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < piece.size(); ++count) util::decode_utf8(piece, pos);
    return count;
  };
  // Copies the text up to `to` as far as the limit allows; false when the limit ended it.
  auto copy_to = [&](std::size_t to) {
    std::size_t pos = to;
    if (limited && unit == RpaCutUnit::kBytes) {
      if (to - copied > remaining) {
        pos = copied + remaining;
        while (pos > copied && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
      }
      remaining -= pos - copied;
    } else if (limited) {
      pos = copied;
      for (; remaining > 0 && pos < to; --remaining) util::decode_utf8(text, pos);
      pos = std::min(pos, to);
    }
    out.append(text.substr(copied, pos - copied));
    copied = pos;
    return pos == to;
  };
  while (copied < text.size()) {
    // An occurrence starting at or beyond the horizon lies after the cut: the text before it
    // alone reaches the limit (a character is at most 4 bytes).
    std::size_t horizon = text.size();
    if (limited) {
      std::size_t left = text.size() - copied;
      std::size_t reach = unit == RpaCutUnit::kBytes ? remaining
                          : remaining > left          ? left
                                                      : remaining * 4;
      horizon = copied + std::min(reach, left - 1) + 1;
    }
    std::size_t best = kNone;
    for (std::size_t i = 0; i < forms_.size(); ++i) {
      Next& n = next[i];
      if (!n.known || (n.begin != kNone && n.begin < copied)) {
        std::tie(n.begin, n.end) = find_from(forms_[i], copied, horizon);
        n.searched = horizon;
        n.known = true;
      } else if (n.begin == kNone && n.searched < horizon) {
        std::tie(n.begin, n.end) = find_from(forms_[i], std::max(copied, n.searched), horizon);
        n.searched = horizon;
      }
      if (n.begin == kNone) continue;
      if (best == kNone || n.begin < next[best].begin ||
          (n.begin == next[best].begin && n.end > next[best].end))
        best = i;
    }
    if (best == kNone) {
      if (!limited && !masked) return std::nullopt;
      copy_to(text.size());
      break;
    }
    if (!masked && !limited) out.reserve(text.size());
    if (!copy_to(next[best].begin)) break;
    const std::string& placeholder = forms_[best].placeholder;
    if (limited) {
      std::size_t units = units_of(placeholder);
      if (units > remaining) break;  // the cut comes before the placeholder
      remaining -= units;
    }
    out += placeholder;
    masked = true;
    copied = next[best].end;
  }
  if (cut) *cut = copied < text.size();
  if (!limited && !masked) return std::nullopt;
  return out;
}

std::optional<std::string> RpaSecretMask::mask_locked(std::string_view text) const {
  return scan_locked(text, kNone, RpaCutUnit::kBytes, nullptr);
}

RpaMaskedCut RpaSecretMask::masked_prefix(std::string_view text, std::size_t limit,
                                          RpaCutUnit unit) const {
  limit = std::min(limit, kNone - 1);  // npos would read as no limit
  std::lock_guard lock(mutex_);
  RpaMaskedCut result;
  result.text = *scan_locked(text, limit, unit, &result.cut);
  return result;
}

std::string RpaSecretMask::mask(std::string_view text) const {
  std::lock_guard lock(mutex_);
  auto masked = mask_locked(text);
  return masked ? std::move(*masked) : std::string(text);
}

std::string RpaSecretMask::masked_text(std::string_view text) const {
  auto masked = mask_locked(text);
  return masked ? std::move(*masked) : std::string(text);
}

bool RpaSecretMask::holds_locked(const Json& value) const {
  auto holds = [&](std::string_view text) { return mask_locked(text).has_value(); };
  if (value.is_string()) return holds(value.get_ref<const std::string&>());
  if (value.is_number()) return holds(json::dump(value));
  if (value.is_array())
    return std::any_of(value.begin(), value.end(),
                       [&](const Json& item) { return holds_locked(item); });
  if (value.is_object())
    for (const auto& [key, item] : value.items())
      if (holds(key) || holds_locked(item)) return true;
  return false;
}

Json RpaSecretMask::mask_value(const Json& value) const {
  if (value.is_string()) return Json(masked_text(value.get_ref<const std::string&>()));
  if (value.is_number()) {
    auto masked = mask_locked(json::dump(value));
    return masked ? Json(std::move(*masked)) : value;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(mask_value(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[masked_text(key)] = mask_value(item);
    return out;
  }
  return value;
}

Json RpaSecretMask::mask_json(const Json& value) const {
  std::lock_guard lock(mutex_);
  if (forms_.empty()) return value;
  return mask_value(value);
}

std::string RpaSecretMask::mask_database_error(std::string_view original) const {
  std::lock_guard lock(mutex_);
  std::string text = masked_text(original);
  if (forms_.empty()) return text;
  constexpr std::size_t kShortestPiece = 6;  // characters
  const RpaInsertedRanges placeholders = rpa_credential_placeholder_ranges(text);
  auto clear_of_placeholders = [&](std::size_t begin, std::size_t end) {
    return std::none_of(placeholders.begin(), placeholders.end(), [&](const auto& range) {
      return begin < range.second && end > range.first;
    });
  };
  struct Piece {
    std::size_t begin, end;
    const std::string* placeholder;
  };
  std::vector<Piece> pieces;
  auto keep = [&](std::size_t begin, std::size_t end, const Form& form) {
    if (clear_of_placeholders(begin, end)) pieces.push_back({begin, end, &form.placeholder});
  };
  auto is_quote = [](char c) { return c == '\'' || c == '"' || c == '`'; };
  for (std::size_t at = 0; at <= text.size(); ++at) {
    const bool before_cut =
        at == text.size() || is_quote(text[at]) || text.compare(at, 3, "...") == 0;
    const bool after_cut = at >= 3 && text.compare(at - 3, 3, "...") == 0;
    if (!before_cut && !after_cut) continue;
    for (const Form& form : forms_) {
      if (!form.as_given || form.ends.size() <= kShortestPiece) continue;
      const std::size_t count = form.ends.size();
      // The longest piece of the form that fits, whole characters, shorter than the form.
      for (std::size_t k = count - 1; before_cut && k >= kShortestPiece; --k) {
        std::size_t length = form.ends[k - 1];
        if (at >= length && text.compare(at - length, length, form.text, 0, length) == 0) {
          keep(at - length, at, form);
          break;
        }
      }
      for (std::size_t k = count - 1; after_cut && k >= kShortestPiece; --k) {
        std::size_t from = form.ends[count - k - 1];
        std::size_t length = form.text.size() - from;
        if (text.compare(at, length, form.text, from, length) == 0) {
          keep(at, at + length, form);
          break;
        }
      }
    }
  }
  if (pieces.empty()) return text;
  // From left to right; of pieces that overlap, the one starting first (then the longest).
  std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
  });
  std::string out;
  std::size_t copied = 0;
  for (const Piece& piece : pieces) {
    if (piece.begin < copied) continue;
    out.append(text, copied, piece.begin - copied);
    out += *piece.placeholder;
    copied = piece.end;
  }
  out.append(text, copied);
  return out;
}

void RpaSecretMask::write_json(std::string& out, const Json& value) const {
  std::lock_guard lock(mutex_);
  // Most values hold no secret: their text is written as it is.
  if (forms_.empty() || !holds_locked(value)) {
    json::dump_to(out, value);
    return;
  }
  json::dump_to(out, mask_value(value));
}

}  // namespace halcyra::rpa
