// The comparison family: texts as unified or context differences, files line by line, file
// digests and folder trees by their files' digests. The line difference is Myers' greedy
// shortest edit script.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

RpaNodeOutput rpa_diff_nodes(RpaExecutionContext& context, const RpaNode& node);

enum class LineDiffKind : std::uint8_t { equal, remove, insert };
struct LineDiffStep {
  LineDiffKind kind;
  std::string_view line;  // views the line lists given
};

// Myers' O(ND) greedy script: at each step the furthest reach on every diagonal, an insertion
// preferred where the two neighbours tie as the algorithm has it; read back from the end.
// Lines are equal when their bytes are. Memory grows with the steps taken squared, held in
// 16-bit positions for lists of up to 65,535 lines.
std::vector<LineDiffStep> compute_line_diff(const std::vector<std::string_view>& old_lines,
                                            const std::vector<std::string_view>& new_lines);


// The unified ("--- a"/"+++ b") or context ("*** a"/"--- b") form, empty when the lines are the
// same. "文本超过 200 万字符", "文本超过 4000 行".
std::string rpa_compare_texts(std::string_view first, std::string_view second, bool context_form);

}  // namespace halcyra::rpa
