#include "util/glob.hpp"

#include "util/error.hpp"

#include <cstdint>
#include <cstring>

#include "util/text.hpp"

namespace halcyra::util {

struct Glob::Token {
  enum Kind { Literal, Any, Star, Class, RecursivePrefix, Rest };
  Kind kind = Literal;
  std::string text;  // Literal: the bytes to match
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // Class
};

namespace {

using Token = Glob::Token;
using Sequence = std::vector<Token>;

class Parser {
 public:
  Parser(std::string_view pattern, std::string* error) : p_(pattern), error_(error) {}

  std::optional<std::vector<Sequence>> run() {
    auto result = sequence(false);
    if (!result) return std::nullopt;
    if (pos_ != p_.size()) return fail("unopened alternate group; missing '{'");
    return result;
  }

 private:
  std::nullopt_t fail(const std::string& text) {
    if (error_ && error_->empty())
      *error_ = "error parsing glob '" + std::string(p_) + "': " + text;
    return std::nullopt;
  }

  static void push_literal(Sequence& seq, std::string_view bytes) {
    if (!seq.empty() && seq.back().kind == Token::Literal) {
      seq.back().text.append(bytes);
    } else {
      Token t;
      t.kind = Token::Literal;
      t.text = std::string(bytes);
      seq.push_back(std::move(t));
    }
  }
  static void push(Sequence& seq, Token::Kind kind) {
    Token t;
    t.kind = kind;
    seq.push_back(std::move(t));
  }
  static void push_all(std::vector<Sequence>& seqs, const Token& t) {
    for (auto& s : seqs) {
      if (t.kind == Token::Literal)
        push_literal(s, t.text);
      else
        s.push_back(t);
    }
  }
  // Removes a trailing "/" literal byte; false when the sequence does not end with one.
  static bool pop_slash(Sequence& seq) {
    if (seq.empty() || seq.back().kind != Token::Literal || seq.back().text.empty() ||
        seq.back().text.back() != '/')
      return false;
    seq.back().text.pop_back();
    if (seq.back().text.empty()) seq.pop_back();
    return true;
  }

  // Parses until the end, or inside braces until an unescaped "," or "}". Braces expand:
  // the answer holds one token sequence per combination of alternatives.
  std::optional<std::vector<Sequence>> sequence(bool in_braces) {
    std::vector<Sequence> out(1);
    while (pos_ < p_.size()) {
      char c = p_[pos_];
      if (in_braces && (c == ',' || c == '}')) return out;
      if (c == '}') return fail("unopened alternate group; missing '{'");
      if (c == '\\') {
        if (pos_ + 1 >= p_.size()) return fail("dangling '\\'");
        std::size_t start = pos_ + 1;
        std::size_t next = start;
        decode_utf8(p_, next);
        Token t;
        t.text = std::string(p_.substr(start, next - start));
        push_all(out, t);
        pos_ = next;
      } else if (c == '?') {
        Token t;
        t.kind = Token::Any;
        push_all(out, t);
        ++pos_;
      } else if (c == '*') {
        star(out);
      } else if (c == '[') {
        auto t = char_class();
        if (!t) return std::nullopt;
        push_all(out, *t);
      } else if (c == '{') {
        ++pos_;
        std::vector<Sequence> alternatives;
        while (true) {
          auto alt = sequence(true);
          if (!alt) return std::nullopt;
          for (auto& a : *alt) alternatives.push_back(std::move(a));
          if (pos_ >= p_.size()) return fail("unclosed alternate group; missing '}'");
          char d = p_[pos_++];
          if (d == '}') break;
        }
        std::vector<Sequence> combined;
        for (const auto& head : out)
          for (const auto& tail : alternatives) {
            Sequence s = head;
            for (const auto& t : tail) push_all_one(s, t);
            combined.push_back(std::move(s));
          }
        out = std::move(combined);
      } else {
        std::size_t next = pos_;
        decode_utf8(p_, next);
        Token t;
        t.text = std::string(p_.substr(pos_, next - pos_));
        push_all(out, t);
        pos_ = next;
      }
    }
    if (in_braces) return fail("unclosed alternate group; missing '}'");
    return out;
  }
  static void push_all_one(Sequence& s, const Token& t) {
    if (t.kind == Token::Literal)
      push_literal(s, t.text);
    else
      s.push_back(t);
  }

  // "*" or one of the recursive forms of "**", decided by the characters around it.
  void star(std::vector<Sequence>& out) {
    std::size_t start = pos_;
    if (pos_ + 1 < p_.size() && p_[pos_ + 1] == '*') {
      pos_ += 2;
      bool after_boundary = start == 0 || p_[start - 1] == '/';
      bool at_end = pos_ == p_.size() || p_[pos_] == ',' || p_[pos_] == '}';
      bool before_slash = pos_ < p_.size() && p_[pos_] == '/';
      if (start == 0 && at_end) {
        for (auto& s : out) push(s, Token::Rest);
        return;
      }
      if (start == 0 && before_slash) {
        ++pos_;
        for (auto& s : out) push(s, Token::RecursivePrefix);
        return;
      }
      if (after_boundary && (at_end || before_slash)) {
        bool all_popped = true;
        for (auto& s : out) all_popped = pop_slash(s) && all_popped;
        if (all_popped) {
          if (at_end) {
            for (auto& s : out) {
              push_literal(s, "/");
              push(s, Token::Rest);
            }
          } else {
            ++pos_;
            for (auto& s : out) {
              push_literal(s, "/");
              push(s, Token::RecursivePrefix);
            }
          }
          return;
        }
      }
      // "**" anywhere else is a plain "*".
      for (auto& s : out) push(s, Token::Star);
      return;
    }
    ++pos_;
    for (auto& s : out) push(s, Token::Star);
  }

  std::optional<Token> char_class() {
    ++pos_;  // "["
    Token t;
    t.kind = Token::Class;
    if (pos_ < p_.size() && (p_[pos_] == '!' || p_[pos_] == '^')) {
      t.negated = true;
      ++pos_;
    }
    bool first = true;
    while (true) {
      if (pos_ >= p_.size()) return fail("unclosed character class; missing ']'");
      if (p_[pos_] == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      char32_t low = decode_utf8(p_, pos_);
      if (pos_ + 1 < p_.size() && p_[pos_] == '-' && p_[pos_ + 1] != ']') {
        ++pos_;
        char32_t high = decode_utf8(p_, pos_);
        if (high < low) return fail("invalid range");
        t.ranges.emplace_back(low, high);
      } else {
        t.ranges.emplace_back(low, low);
      }
    }
    return t;
  }

  std::string_view p_;
  std::string* error_;
  std::size_t pos_ = 0;
};

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Backtracking over the tokens. Plain globs finish in a few steps; a pathological one
// exhausts the step budget, and the match is then redone with a table of failed
// (token, position) pairs, which bounds it by tokens × path length.
class Matcher {
 public:
  Matcher(const Sequence& tokens, std::string_view path, const GlobOptions& options)
      : t_(tokens), s_(path), o_(options) {}

  bool run() {
    budget_ = 4096;
    bool result = match(0, 0);
    if (!exhausted_) return result;
    exhausted_ = false;
    budget_ = -1;
    failed_.assign((t_.size() + 1) * (s_.size() + 1), 0);
    return match(0, 0);
  }

 private:
  bool literal_at(const std::string& lit, std::size_t pos) const {
    if (s_.size() - pos < lit.size()) return false;
    if (!o_.case_insensitive) return std::memcmp(s_.data() + pos, lit.data(), lit.size()) == 0;
    for (std::size_t i = 0; i < lit.size(); ++i)
      if (ascii_lower(s_[pos + i]) != ascii_lower(lit[i])) return false;
    return true;
  }
  static bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

  bool match(std::size_t ti, std::size_t pi) {
    if (exhausted_) return false;
    if (budget_ >= 0 && --budget_ < 0) {
      exhausted_ = true;
      return false;
    }
    std::size_t key = ti * (s_.size() + 1) + pi;
    if (!failed_.empty() && failed_[key]) return false;
    bool ok = step(ti, pi);
    if (!ok && !failed_.empty()) failed_[key] = 1;
    return ok;
  }

  bool step(std::size_t ti, std::size_t pi) {
    if (ti == t_.size()) return pi == s_.size();
    const Token& t = t_[ti];
    switch (t.kind) {
      case Token::Literal:
        return literal_at(t.text, pi) && match(ti + 1, pi + t.text.size());
      case Token::Any:
      case Token::Class: {
        if (pi >= s_.size()) return false;
        std::size_t next = pi;
        char32_t c = decode_utf8(s_, next);
        if (t.kind == Token::Any) {
          if (o_.literal_separator && c == '/') return false;
        } else {
          auto in_class = [&t](char32_t x) {
            for (auto [lo, hi] : t.ranges)
              if (x >= lo && x <= hi) return true;
            return false;
          };
          bool in = in_class(c);
          if (!in && o_.case_insensitive) {
            if (c >= 'A' && c <= 'Z')
              in = in_class(c + 32);
            else if (c >= 'a' && c <= 'z')
              in = in_class(c - 32);
          }
          if (in == t.negated) return false;
          if (o_.literal_separator && c == '/') return false;
        }
        return match(ti + 1, next);
      }
      case Token::Star: {
        if (ti + 1 == t_.size()) {
          if (!o_.literal_separator) return true;
          return s_.find('/', pi) == std::string_view::npos;
        }
        const Token& after = t_[ti + 1];
        for (std::size_t p = pi; p <= s_.size(); ++p) {
          if (p < s_.size() && is_continuation(s_[p])) continue;  // not a character boundary
          bool try_here = after.kind != Token::Literal || o_.case_insensitive ||
                          (p < s_.size() && s_[p] == after.text[0]);
          if (try_here && match(ti + 1, p)) return true;
          if (p < s_.size() && o_.literal_separator && s_[p] == '/') break;
        }
        return false;
      }
      case Token::RecursivePrefix: {
        if (match(ti + 1, pi)) return true;
        for (std::size_t p = pi; p < s_.size(); ++p)
          if (s_[p] == '/' && match(ti + 1, p + 1)) return true;
        return false;
      }
      case Token::Rest:
        return true;
    }
    return false;
  }

  const Sequence& t_;
  std::string_view s_;
  const GlobOptions& o_;
  long budget_ = -1;
  bool exhausted_ = false;
  std::vector<std::uint8_t> failed_;
};

}  // namespace

Glob::Glob() = default;
Glob::~Glob() = default;
Glob::Glob(const Glob&) = default;
Glob::Glob(Glob&&) noexcept = default;
Glob& Glob::operator=(const Glob&) = default;
Glob& Glob::operator=(Glob&&) noexcept = default;

Glob Glob::compile(std::string_view pattern, GlobOptions options) {
  std::string error;
  Parser parser(pattern, &error);
  auto alternatives = parser.run();
  if (!alternatives) throw Error(error);
  Glob glob;
  glob.pattern_ = std::string(pattern);
  glob.options_ = options;
  glob.alternatives_ = std::move(*alternatives);
  for (const auto& tokens : glob.alternatives_) {
    std::string longest;
    if (!options.case_insensitive)
      for (const auto& t : tokens)
        if (t.kind == Token::Literal && t.text.size() > longest.size()) longest = t.text;
    glob.required_.push_back(std::move(longest));
  }
  return glob;
}

bool Glob::matches(std::string_view path) const {
  for (std::size_t i = 0; i < alternatives_.size(); ++i) {
    if (!required_[i].empty() && path.find(required_[i]) == std::string_view::npos) continue;
    if (Matcher(alternatives_[i], path, options_).run()) return true;
  }
  return false;
}

bool GlobSet::add(std::string_view pattern, GlobOptions options) {
  try {
    globs_.push_back(Glob::compile(pattern, options));
  } catch (const Error&) {
    return false;
  }
  return true;
}

bool GlobSet::matches(std::string_view path) const {
  for (const auto& glob : globs_)
    if (glob.matches(path)) return true;
  return false;
}

}  // namespace halcyra::util
