// Arithmetic expressions and numeric conditions over doubles, with at most one named variable:
// + - * / % and right-associative **, parentheses, unary signs, no functions and no exponent
// literals. Failures throw util::Error with the user's text. Nesting is bounded, so hostile
// input cannot exhaust the stack.
#pragma once

#include <string_view>

namespace halcyra::rpa {

// variable empty: no identifier may appear.
double evaluate_math_expression(std::string_view text, std::string_view variable, double value);
// One comparison (>=, <=, ==, !=, <, > outside parentheses) of two expressions, or one
// expression that is true when not zero. == and != allow a relative tolerance of 1e-9.
bool evaluate_condition_expression(std::string_view text, std::string_view variable, double value);

}  // namespace halcyra::rpa
