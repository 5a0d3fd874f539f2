// Glob sets with ripgrep's glob syntax: several globs compiled once, then matched against a
// whole relative path whose separators are "/".
//
// Syntax: "?" one character; "*" any run of characters ("/" included unless
// literal_separator is set); "**/" at the start matches any number of leading folders, none
// included; "/**" at the end matches everything below; "/**/" inside matches zero or more
// folders; "**" alone matches everything, and "**" anywhere else is a plain "*"; "[...]" a
// character class ("[!...]" or "[^...]" its complement, "a-z" ranges, a "]" first is
// literal); "{a,b}" alternatives; "\" escapes the next character. Matching is
// case-sensitive unless case_insensitive is set (ASCII folding).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::util {

struct GlobOptions {
  bool literal_separator = false;  // "*" and "?" never match "/"
  bool case_insensitive = false;   // ASCII letters compare without case
};

class Glob;

// One compiled glob; compile throws util::Error with the reason when the syntax is bad.
class Glob {
 public:
  struct Token;
  static Glob compile(std::string_view pattern, GlobOptions options = {});
  bool matches(std::string_view path) const;
  const std::string& pattern() const { return pattern_; }

  Glob();
  ~Glob();
  Glob(const Glob&);
  Glob(Glob&&) noexcept;
  Glob& operator=(const Glob&);
  Glob& operator=(Glob&&) noexcept;

 private:
  std::string pattern_;
  GlobOptions options_;
  // One token list per alternative after brace expansion.
  std::vector<std::vector<Token>> alternatives_;
  // Per alternative, its longest literal run: a path without it cannot match, which spares
  // the matcher most paths (case-sensitive globs only).
  std::vector<std::string> required_;
};

// Any number of globs; a path matches the set when it matches any of them. An empty set
// matches nothing.
class GlobSet {
 public:
  void add(Glob glob) { globs_.push_back(std::move(glob)); }
  // Compiles and adds the pattern; false (and nothing added) when it does not compile.
  bool add(std::string_view pattern, GlobOptions options = {});
  bool matches(std::string_view path) const;
  bool empty() const { return globs_.empty(); }
  std::size_t size() const { return globs_.size(); }

 private:
  std::vector<Glob> globs_;
};

}  // namespace halcyra::util
