#include "util/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>

#include "util/error.hpp"
#include "util/text_parse.hpp"

namespace halcyra::util {

namespace {

// Bounds of one match: enough for any sane pattern over long lines, small enough that a
// catastrophic one fails within milliseconds.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 100'000;
constexpr std::size_t kJitStackMax = 1 << 20;

// The JIT's stack, one per thread, made on first use.
pcre2_jit_stack* thread_jit_stack(void*) {
  struct Stack {
    pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
    ~Stack() {
      if (stack) pcre2_jit_stack_free(stack);
    }
  };
  thread_local Stack stack;
  return stack.stack;
}

[[noreturn]] void throw_match_error(int rc) {
  PCRE2_UCHAR buffer[256];
  pcre2_get_error_message(rc, buffer, sizeof buffer);
  throw Error(std::string("regex match failed: ") + reinterpret_cast<const char*>(buffer));
}

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Code() {
    if (code) pcre2_code_free(code);
    if (context) pcre2_match_context_free(context);
  }
  // pcre2_match with the bounds; answers the engine's count, or -1 for no match. Throws on a
  // matching failure.
  int match(std::string_view text, std::size_t from, pcre2_match_data* data) const {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0,
                         data, context);
    if (rc == PCRE2_ERROR_NOMATCH) return -1;
    if (rc < 0) throw_match_error(rc);
    return rc;
  }
};

namespace {
struct MatchData {
  explicit MatchData(const pcre2_code* code)
      : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  pcre2_match_data* data;
};

bool is_name_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Appends the text of group `name` (a number or a group name); nothing when it is absent.
void append_group(std::string& out, const pcre2_code* code, pcre2_match_data* data,
                  std::string_view subject, const std::string& name) {
  std::size_t index = 0;
  bool numeric = !name.empty();
  for (char c : name) numeric = numeric && c >= '0' && c <= '9';
  if (numeric) {
    auto number = parse_decimal_uint64(name, 999999999);
    if (!number) return;
    index = static_cast<std::size_t>(*number);
  } else {
    int n = pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(name.c_str()));
    if (n < 0) return;
    index = static_cast<std::size_t>(n);
  }
  if (index >= pcre2_get_ovector_count(data)) return;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
  if (ov[2 * index] == PCRE2_UNSET) return;
  out.append(subject.substr(ov[2 * index], ov[2 * index + 1] - ov[2 * index]));
}

void expand(std::string& out, std::string_view replacement, const pcre2_code* code,
            pcre2_match_data* data, std::string_view subject) {
  std::size_t i = 0;
  while (i < replacement.size()) {
    std::size_t dollar = replacement.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(replacement.substr(i));
      return;
    }
    out.append(replacement.substr(i, dollar - i));
    std::size_t j = dollar + 1;
    if (j < replacement.size() && replacement[j] == '$') {
      out += '$';
      i = j + 1;
      continue;
    }
    if (j < replacement.size() && replacement[j] == '{') {
      std::size_t close = replacement.find('}', j + 1);
      if (close != std::string_view::npos && close > j + 1) {
        append_group(out, code, data, subject,
                     std::string(replacement.substr(j + 1, close - j - 1)));
        i = close + 1;
        continue;
      }
      out += '$';
      i = j;
      continue;
    }
    std::size_t k = j;
    while (k < replacement.size() && is_name_char(replacement[k])) ++k;
    if (k == j) {
      out += '$';
      i = j;
      continue;
    }
    append_group(out, code, data, subject, std::string(replacement.substr(j, k - j)));
    i = k;
  }
}
}  // namespace

Regex::Regex(std::string_view pattern) {
  int code_error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &code_error, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(code_error, buffer, sizeof buffer);
    throw Error("regex parse error at offset " + std::to_string(offset) + ": " +
                reinterpret_cast<const char*>(buffer));
  }
  auto owned = std::make_shared<Code>();
  owned->code = code;
  owned->context = pcre2_match_context_create(nullptr);
  if (!owned->context) throw Error("regex parse error at offset 0: out of memory");
  pcre2_set_match_limit(owned->context, kMatchLimit);
  pcre2_set_depth_limit(owned->context, kDepthLimit);
  if (pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0)
    pcre2_jit_stack_assign(owned->context, thread_jit_stack, nullptr);
  code_ = std::move(owned);
}

std::optional<std::pair<std::size_t, std::size_t>> Regex::find(std::string_view text,
                                                               std::size_t from) const {
  MatchData md(code_->code);
  if (code_->match(text, from, md.data) < 0) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
  return std::make_pair(static_cast<std::size_t>(ov[0]), static_cast<std::size_t>(ov[1]));
}

std::optional<std::string_view> Regex::find_group(std::string_view text, std::size_t group) const {
  MatchData md(code_->code);
  int rc = code_->match(text, 0, md.data);
  if (rc < 0 || static_cast<std::size_t>(rc) <= group) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
  if (ov[2 * group] == PCRE2_UNSET) return std::nullopt;
  return text.substr(ov[2 * group], ov[2 * group + 1] - ov[2 * group]);
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement,
                               bool expand_refs) const {
  MatchData md(code_->code);
  std::string out;
  std::size_t copied = 0, from = 0;
  while (from <= text.size()) {
    if (code_->match(text, from, md.data) < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
    std::size_t start = ov[0], end = ov[1];
    out.append(text.substr(copied, start - copied));
    if (expand_refs)
      expand(out, replacement, code_->code, md.data, text);
    else
      out.append(replacement);
    copied = end;
    if (end == start) {
      // An empty match: step over one character so the loop moves on.
      if (end >= text.size()) break;
      std::size_t next = end + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      out.append(text.substr(end, next - end));
      copied = next;
      from = next;
    } else {
      from = end;
    }
  }
  if (copied < text.size()) out.append(text.substr(copied));
  return out;
}

}  // namespace halcyra::util
