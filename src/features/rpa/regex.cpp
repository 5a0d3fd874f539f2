#include "features/rpa/regex.hpp"

#include <re2/re2.h>

#include "util/error.hpp"

namespace halcyra::rpa {

namespace {

constexpr std::string_view kWord = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}";
constexpr std::string_view kSpace = "\\s\\x0B\\x{85}\\p{Z}";

}  // namespace

std::string widen_unicode_classes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 16);
  bool in_class = false;
  std::size_t class_start = 0;  // position right after "[" or "[^"
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      char e = pattern[++i];
      switch (e) {
        case 'd': out += "\\p{Nd}"; continue;
        case 'D': out += "\\P{Nd}"; continue;
        case 'w': out += in_class ? std::string(kWord) : "[" + std::string(kWord) + "]"; continue;
        case 's': out += in_class ? std::string(kSpace) : "[" + std::string(kSpace) + "]"; continue;
        case 'W':
          if (!in_class) { out += "[^" + std::string(kWord) + "]"; continue; }
          break;
        case 'S':
          if (!in_class) { out += "[^" + std::string(kSpace) + "]"; continue; }
          break;
        default: break;
      }
      out += '\\';
      out += e;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      class_start = i + 1;
      continue;
    }
    if (in_class && c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
      std::size_t end = pattern.find(":]", i + 2);
      if (end != std::string_view::npos) {
        out.append(pattern.substr(i, end + 2 - i));
        i = end + 1;
        continue;
      }
    }
    if (in_class && c == ']' && i != class_start) in_class = false;
    out += c;
  }
  return out;
}

std::shared_ptr<const re2::RE2> compile_rpa_regex(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(widen_unicode_classes(pattern), options);
  if (!re->ok()) throw util::Error(re->error());
  return re;
}

void append_replacement(std::string& out, std::string_view replacement,
                        const std::function<std::string_view(std::string_view)>& group_text) {
  auto is_name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::size_t i = 0; i < replacement.size(); ++i) {
    char c = replacement[i];
    if (c != '$' || i + 1 >= replacement.size()) {
      out += c;
      continue;
    }
    char next = replacement[i + 1];
    if (next == '$') {
      out += '$';
      ++i;
    } else if (next == '{') {
      std::size_t close = replacement.find('}', i + 2);
      if (close == std::string_view::npos) {
        out += c;
        continue;
      }
      out.append(group_text(replacement.substr(i + 2, close - i - 2)));
      i = close;
    } else if (is_name_char(next)) {
      std::size_t j = i + 1;
      while (j < replacement.size() && is_name_char(replacement[j])) ++j;
      out.append(group_text(replacement.substr(i + 1, j - i - 1)));
      i = j - 1;
    } else {
      out += c;
    }
  }
}

}  // namespace halcyra::rpa
