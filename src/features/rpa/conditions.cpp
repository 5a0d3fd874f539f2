#include "features/rpa/conditions.hpp"

#include <re2/re2.h>

#include "features/rpa/regex.hpp"
#include "features/rpa/values.hpp"
#include "util/error.hpp"

namespace halcyra::rpa {

using json::Json;

namespace {

bool contains(const Json& left, const Json& right, const std::string& left_text,
              const std::string& right_text) {
  if (left.is_array()) {
    for (const Json& element : left)
      if (rpa_values_equal(element, right)) return true;
    return false;
  }
  if (left.is_object()) return json::find_member(left, right_text) != nullptr;
  return left_text.find(right_text) != std::string::npos;
}

bool is_empty(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_string() || value.is_array() || value.is_object()) return value.empty();
  return false;
}

}  // namespace

bool rpa_compare_values(std::string_view op, const Json& left, const Json& right) {
  const std::string left_text = json_value_to_text(left);
  const std::string right_text = json_value_to_text(right);
  if (op == "equals") return rpa_values_equal(left, right);
  if (op == "notEquals") return !rpa_values_equal(left, right);
  if (op == "gt" || op == "lt" || op == "gte" || op == "lte") {
    double a = rpa_value_as_number(left);
    double b = rpa_value_as_number(right);
    if (op == "gt") return a > b;
    if (op == "lt") return a < b;
    if (op == "gte") return a >= b;
    return a <= b;
  }
  if (op == "contains") return contains(left, right, left_text, right_text);
  if (op == "notContains") return !contains(left, right, left_text, right_text);
  if (op == "startsWith") return left_text.starts_with(right_text);
  if (op == "endsWith") return left_text.ends_with(right_text);
  if (op == "isEmpty") return is_empty(left);
  if (op == "isNotEmpty") return !is_empty(left);
  if (op == "regexMatch") {
    std::shared_ptr<const re2::RE2> pattern;
    try {
      pattern = compile_rpa_regex(right_text);
    } catch (const util::Error& e) {
      throw util::Error(std::string("正则表达式不合法：") + e.what());
    }
    return re2::RE2::PartialMatch(left_text, *pattern);
  }
  throw util::Error("不支持的比较运算符：" + std::string(op));
}

}  // namespace halcyra::rpa
