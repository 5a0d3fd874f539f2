// The secrets a run's parameters brought in, each with its placeholder: whatever the run writes
// or sends besides the node's own use (log lines, events, the history, error texts, trigger
// records) goes through the mask, which shows "{{credential:NAME}}" where a secret was.
//
// A secret is found in the forms the run itself or a server it talks to turns it into: as it
// is, trimmed of blanks around it, percent-decoded (a connection text's user or password), and
// each of those written with JSON escapes ("\u00e9", "\"", surrogate pairs, either hex case),
// percent-encoded ("%C3%A9", "%20" or "+" for a blank, either hex case) or HTML-escaped
// ("&lt;", "&amp;", "&#39;", "&#x27;"), also mixed within one occurrence; and in base64, the
// secret alone at each of the three alignments within a longer encoded text (the characters
// its bytes alone decide, and those up to the end where it ends the text), and the
// "user:password" of a Basic authorization the run builds (`add_basic_authorization`). A form
// shorter than 4 characters is masked only as a whole word (no letter or digit right before or
// after it; a base64 form that short is not kept), and nothing inside a credential placeholder
// already in the text is ever masked. A database's error text also loses the pieces of a secret
// it cut (`mask_database_error`).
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
  // Remembers the base64 of "user:password" that a Basic authorization built from them sends,
  // when either holds a known secret: it then shows that secret's placeholder.
  void add_basic_authorization(std::string_view user, std::string_view password);
  bool empty() const;
  // Every occurrence of a known secret replaced by its placeholder, from left to right; where
  // several start at one place the one reaching furthest is replaced.
  std::string mask(std::string_view text) const;
  // The value with its strings, member names and numbers masked; a number whose text holds a
  // secret becomes the masked text.
  json::Json mask_json(const json::Json& value) const;
  // An error text of a database driver or server, masked, and then each piece of a secret of 6
  // characters or more that stands where the text was cut: a secret's beginning right before
  // "...", a quote (' " `) or the end of the text, and a secret's end right after "...".
  std::string mask_database_error(std::string_view text) const;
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
    bool as_given = false;    // the secret's own characters, not an encoding of them
    std::string placeholder;
  };
  void add_locked(std::string_view form, const std::string& placeholder, bool as_given);
  void add_base64_locked(std::string_view bytes, const std::string& placeholder);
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
