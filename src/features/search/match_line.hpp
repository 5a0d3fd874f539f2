// Reading ripgrep's JSON match events ("--json") in place, without a JSON tree: most of a
// search's output is these, and a tree per line was most of a reader's own time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace halcyra::search {

struct RipgrepSubmatch {
  std::string text;
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// One match event as ripgrep writes it. Read into the same object line after line, its
// strings and its submatches keep their room; only the first submatch_count submatches are
// this line's.
struct RipgrepMatchLine {
  std::string path;
  std::string lines;                       // the matching line(s), line break included
  std::optional<std::int64_t> line_number;  // none when ripgrep wrote null
  std::int64_t absolute_offset = 0;
  std::vector<RipgrepSubmatch> submatches;
  std::size_t submatch_count = 0;
};

// Reads a match event in the exact form ripgrep writes it (its members in its own order, no
// white space, text strings with the short escapes only). Anything else (another event,
// another order, a Unicode escape, bytes instead of text, a number out of range, a malformed
// line) answers false and leaves the line to a general JSON reader, which reads the same
// event from every line this one reads. The line is valid UTF-8 already.
bool scan_ripgrep_match_line(std::string_view line, RipgrepMatchLine& out);

// Whether the line may be a match event at all: ripgrep writes "type" first, so a line
// starting with another type is not one and needs no reading.
bool may_be_ripgrep_match(std::string_view line);

// What ripgrep's JSON gives as {"text": …} or, for bytes that are not UTF-8 (a file name, a
// line), as {"bytes": BASE64}: the text, or the bytes decoded; none for anything else.
std::optional<std::string> text_or_bytes(const json::Json* value);

}  // namespace halcyra::search
