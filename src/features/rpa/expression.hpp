// Arithmetic expressions and numeric conditions over doubles, with at most one named variable:
// + - * / % and right-associative **, parentheses, unary signs, no functions and no exponent
// literals. Failures throw util::Error with the user's text. Nesting is bounded, so hostile
// input cannot exhaust the stack.
#pragma once

#include <string>
#include <string_view>

namespace halcyra::rpa {

// variable empty: no identifier may appear.
double evaluate_math_expression(std::string_view text, std::string_view variable, double value);
// One comparison (>=, <=, ==, !=, <, > outside parentheses) of two expressions, or one
// expression that is true when not zero. == and != allow a relative tolerance of 1e-9.
bool evaluate_condition_expression(std::string_view text, std::string_view variable, double value);

// One step of the list and dictionary map nodes: add, subtract, multiply, divide or power.
// Throws util::Error "除数不能为 0", "不支持的运算：…", "映射结果不是有效数字".
double rpa_map_operation(const std::string& op, double x, double operand);

}  // namespace halcyra::rpa
