// The math and statistics family: arithmetic, rounding, roots, logarithms, percentages, the
// greatest common divisor, expressions, point distance, number formats and fractions, median,
// variance and standard deviation.
#pragma once

#include <string>

#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

RpaNodeOutput rpa_math_nodes(RpaExecutionContext& context, const RpaNode& node);

// value rounded to decimals places and written plainly, grouped by thousands when asked, the
// affix between the sign and the digits; "数字绝对值必须小于 1e15" from 1e15 on.
std::string format_fixed_number(double value, int decimals, bool grouping, std::string_view affix);
// "1.23E+04".
std::string format_scientific_number(double value);

}  // namespace halcyra::rpa
