// The secrets a run's parameters brought in, each with its placeholder: whatever the run writes
// or sends besides the node's own use (log lines, events, the history, error texts, trigger
// records) goes through the mask, which shows "{{credential:NAME}}" where a secret was.
//
// A secret is found in the forms the run itself or a server it talks to turns it into: as it
// is, trimmed of blanks around it, percent-decoded (a connection text's user or password), and
// each of those written with JSON escapes ("\u00e9", "\"", surrogate pairs, either hex case)
// or percent-encoded ("%C3%A9", "%20" or "+" for a blank, either hex case), also mixed within
// one occurrence. A form shorter than 4 characters is masked only as a whole word (no letter or
// digit right before or after it), and nothing inside a credential placeholder already in the
// text is ever masked.
//
// A preview cut to a length is masked before it is cut (`masked_prefix`), so a secret that
// crosses the cut leaves none of its characters readable before it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace halcyra::rpa {

// How a cut counts the length of a text.
enum class RpaCutUnit { kCharacters, kBytes };

// The leading part of a masked text, and whether anything was left out after it.
struct RpaMaskedCut {
  std::string text;
  bool cut = false;
};

class RpaSecretMask {
 public:
  // Remembers the secret read for the credential name (an empty secret masks nothing).
  void add(std::string_view name, const std::string& secret);
  bool empty() const;
  // Every occurrence of a known secret replaced by its placeholder, from left to right; where
  // several start at one place the one reaching furthest is replaced.
  std::string mask(std::string_view text) const;
  // The value with its strings, member names and numbers masked; a number whose text holds a
  // secret becomes the masked text.
  json::Json mask_json(const json::Json& value) const;
  // Appends the value's compact JSON, masked; the value itself when it holds no secret.
  void write_json(std::string& out, const json::Json& value) const;
  // The masked text's leading part within `limit` characters (as util::decode_utf8 counts
  // them) or bytes (a byte cut moves back to the start of a character). Masking comes first,
  // so a secret crossing the cut is replaced whole, and a placeholder put in that would cross
  // the cut is left out with all after it. Only as much of the text as the cut can reach is
  // read. Without a secret this is the plain cut of the text.
  RpaMaskedCut masked_prefix(std::string_view text, std::size_t limit, RpaCutUnit unit) const;

 private:
  // One form of a secret: its bytes, where each of its characters ends, its placeholder.
  struct Form {
    std::string text;
    std::vector<std::size_t> ends;
    bool whole_word = false;  // fewer than 4 characters
    std::string placeholder;
  };
  void add_locked(std::string_view form, const std::string& placeholder);
  // The masked text, or none when the text holds no secret.
  std::optional<std::string> mask_locked(std::string_view text) const;
  // The pass of mask_locked; with a limit (not npos), the masked text's leading part within
  // it, always given, and `cut` set when something was left out.
  std::optional<std::string> scan_locked(std::string_view text, std::size_t limit, RpaCutUnit unit,
                                         bool* cut) const;
  std::string masked_text(std::string_view text) const;
  bool holds_locked(const json::Json& value) const;
  json::Json mask_value(const json::Json& value) const;

  mutable std::mutex mutex_;
  std::vector<Form> forms_;
};

}  // namespace halcyra::rpa
