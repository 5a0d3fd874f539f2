// Cell references inside a stored spreadsheet formula (A1 style, without the leading "="):
// the one place that moves a formula's relative references, as a shared formula is read at
// each of its cells; and a column's letters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halcyra::tables {

// The letters of a column counted from 0 (0 → "A", 27 → "AB").
std::string column_letters(std::uint64_t column);

// The formula as it reads at a cell `rows` below and `columns` right of the cell it was
// written for: relative references (A1, A1:B2, A:A, 1:1, on any sheet) move, absolute parts
// ($A$1) stay; texts in quotes, quoted sheet names, bracketed parts (tables, other
// workbooks), names, functions and error constants are left as they are. A reference moved
// off the grid becomes #REF!, as a spreadsheet program shows it.
std::string shift_formula_references(std::string_view formula, std::int64_t rows,
                                     std::int64_t columns);

}  // namespace halcyra::tables
