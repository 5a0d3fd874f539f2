#include "features/rpa/nodes_math.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "features/rpa/expression.hpp"
#include "features/rpa/mysql_rows.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/nodes_text.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/values.hpp"
#include "util/error.hpp"

namespace halcyra::rpa {

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;

double required_number(RpaExecutionContext& context, const RpaNode& node, std::string_view key) {
  return rpa_required_number_param(context, node, key);
}

std::vector<double> number_list(RpaExecutionContext& context, const RpaNode& node) {
  std::vector<double> numbers;
  for (const json::Json& item : rpa_value_as_list(rpa_raw_param(context, node, "list")))
    numbers.push_back(rpa_value_as_number(item));
  return numbers;
}

// Halves away from zero.
double round_half_away(double value) { return std::round(value); }

std::int64_t truncate_saturated(double value) { return rpa_truncate_to_int(value); }

// A decimals parameter: rounded, clamped to 0..12; the power of ten that goes with it.
double decimals_scale(double decimals) {
  std::int64_t d = std::clamp<std::int64_t>(rpa_round_to_int(decimals), 0, 12);
  return std::pow(10.0, static_cast<double>(d));
}

double calculate(double left, double right, const std::string& op) {
  if (op == "add") return left + right;
  if (op == "subtract") return left - right;
  if (op == "multiply") return left * right;
  if (op == "divide" || op == "modulo") {
    if (right == 0) throw util::Error("除数不能为 0");
    return op == "divide" ? left / right : std::fmod(left, right);
  }
  if (op == "power") return std::pow(left, right);
  throw util::Error("不支持的运算：" + op);
}

double root_of(double input, double root) {
  if (root == 0 || !std::isfinite(root)) throw util::Error("开方次数不能为 0");
  if (!(input < 0)) return std::pow(input, 1 / root);
  double whole = round_half_away(root);
  if (std::fabs(root - whole) < 1e-9 && truncate_saturated(whole) % 2 != 0)
    return -std::pow(-input, 1 / root);
  throw util::Error("负数只能开奇数整数次方");
}

std::uint64_t gcd(std::uint64_t a, std::uint64_t b) {
  while (b != 0) {
    std::uint64_t rest = a % b;
    a = b;
    b = rest;
  }
  return a;
}

std::uint64_t magnitude(std::int64_t value) {
  return value < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(value)
                   : static_cast<std::uint64_t>(value);
}

json::Json point_distance(RpaExecutionContext& context, const RpaNode& node) {
  double x = rpa_number_param(context, node, "x", 0);
  double y = rpa_number_param(context, node, "y", 0);
  double end_x = rpa_number_param(context, node, "endX", 0);
  double end_y = rpa_number_param(context, node, "endY", 0);
  std::string speed_text = rpa_text_param(context, node, "speed");
  for (double v : {x, y, end_x, end_y})
    if (!std::isfinite(v)) throw util::Error("坐标不是有效数字");
  double speed = 0;
  if (speed_text.empty() || speed_text == "steady") {
    speed = 1000;
  } else if (speed_text == "slow") {
    speed = 500;
  } else if (speed_text == "fast") {
    speed = 2000;
  } else {
    throw util::Error("不支持的速度：" + speed_text);
  }
  double distance = std::sqrt((end_y - y) * (end_y - y) + (end_x - x) * (end_x - x));
  json::Json result = json::Json::object();
  result["distance"] = rpa_float_to_json(distance);
  result["duration"] = rpa_float_to_json(std::max(distance / speed, 0.1));
  return result;
}

std::string number_format(double input, const std::string& preset) {
  if (!std::isfinite(input)) throw util::Error("数字必须是有限值");
  if (preset == "percent") return format_fixed_number(input * 100, 0, false, "%");
  if (preset == "percent2") return format_fixed_number(input * 100, 2, false, "%");
  if (preset == "decimal2") return format_fixed_number(input, 2, false, "");
  if (preset == "thousands") return format_fixed_number(input, 0, true, "");
  if (preset == "thousands2") return format_fixed_number(input, 2, true, "");
  if (preset == "currencyCny") return format_fixed_number(input, 2, true, "¥");
  if (preset == "currencyUsd") return format_fixed_number(input, 2, true, "$");
  if (preset == "scientific") return format_scientific_number(input);
  return format_fixed_number(input, 0, false, "");
}

std::string number_fraction(double input) {
  double a = std::fabs(input);
  if (!std::isfinite(a) || a >= 1e15) throw util::Error("数字必须是有限值，且绝对值小于 1e15");
  double w = std::floor(a);
  double f = a - w;
  std::uint64_t best_p = 0;
  std::uint64_t best_q = 1;
  double best_error = f;
  for (std::uint64_t q = 1; q <= 9; ++q) {
    double rounded = round_half_away(f * static_cast<double>(q));
    std::uint64_t p = rounded <= 0 ? 0 : static_cast<std::uint64_t>(rounded);
    if (p > q) continue;
    double error = std::fabs(f - static_cast<double>(p) / static_cast<double>(q));
    if (best_error - error > 1e-12) {
      best_p = p;
      best_q = q;
      best_error = error;
    }
  }
  std::string sign = input < 0 ? "-" : "";
  auto whole = static_cast<std::uint64_t>(w);
  if (best_p == 0) return sign + std::to_string(whole);
  if (best_p == best_q) return sign + std::to_string(whole + 1);
  std::uint64_t divisor = gcd(best_p, best_q);
  std::string fraction = std::to_string(best_p / divisor) + "/" + std::to_string(best_q / divisor);
  return whole != 0 ? sign + std::to_string(whole) + " " + fraction : sign + fraction;
}

double statistic(const std::string& kind, std::vector<double> numbers) {
  if (numbers.empty()) throw util::Error("列表为空，无法统计");
  auto n = static_cast<double>(numbers.size());
  if (kind == "statMedian") {
    std::stable_sort(numbers.begin(), numbers.end(), [](double a, double b) { return a < b; });
    std::size_t middle = numbers.size() / 2;
    if (numbers.size() % 2 == 1) return numbers[middle];
    return (numbers[middle - 1] + numbers[middle]) * 0.5;
  }
  double sum = 0;
  for (double x : numbers) sum += x;
  double mean = sum / n;
  double squares = 0;
  for (double x : numbers) squares += (x - mean) * (x - mean);
  double variance = squares / n;
  return kind == "statVariance" ? variance : std::sqrt(variance);
}

double numeric(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  if (kind == "mathCalculate") {
    double left = required_number(context, node, "left");
    double right = required_number(context, node, "right");
    return calculate(left, right, rpa_text_param(context, node, "operator"));
  }
  if (kind == "mathRound") {
    double scale = decimals_scale(rpa_number_param(context, node, "decimals", 0));
    return round_half_away(required_number(context, node, "input") * scale) / scale;
  }
  if (kind == "mathFloor") return std::floor(required_number(context, node, "input"));
  if (kind == "mathCeil") return std::ceil(required_number(context, node, "input"));
  if (kind == "mathAbs") return std::fabs(required_number(context, node, "input"));
  if (kind == "mathSqrt") {
    double input = required_number(context, node, "input");
    if (input < 0) throw util::Error("负数不能开平方");
    return std::sqrt(input);
  }
  if (kind == "mathClamp") {
    double min = rpa_number_param(context, node, "min", 0);
    double max = rpa_number_param(context, node, "max", 100);
    if (std::isnan(min) || std::isnan(max)) throw util::Error("最小值和最大值必须是数字");
    if (min > max) throw util::Error("最小值不能大于最大值");
    return std::clamp(required_number(context, node, "input"), min, max);
  }
  if (kind == "mathPercentage") {
    double left = required_number(context, node, "left");
    double right = required_number(context, node, "right");
    if (right == 0) throw util::Error("总数不能为 0");
    double scale = decimals_scale(rpa_number_param(context, node, "decimals", 2));
    return round_half_away(left / right * 100 * scale) / scale;
  }
  if (kind == "mathLog") {
    double input = required_number(context, node, "input");
    double base = rpa_number_param(context, node, "base", 2.718281828459045);
    if (!(input > 0) || !(base > 0) || std::fabs(base - 1) < kEpsilon)
      throw util::Error("对数的真数必须大于 0，底数必须大于 0 且不能为 1");
    return std::log(input) / std::log(base);
  }
  if (kind == "mathGcd") {
    double left = required_number(context, node, "left");
    double right = required_number(context, node, "right");
    return static_cast<double>(
        gcd(magnitude(truncate_saturated(left)), magnitude(truncate_saturated(right))));
  }
  if (kind == "mathRoot") {
    double input = required_number(context, node, "input");
    return root_of(input, rpa_number_param(context, node, "root", 2));
  }
  if (kind == "mathExpression") {
    std::string expression = rpa_required_text_param(context, node, "expression", "表达式");
    if (rpa_char_count(expression) > 10'000) throw util::Error("表达式超过 1 万字符");
    return evaluate_math_expression(expression, "", 0);
  }
  if (kind == "statMedian" || kind == "statVariance" || kind == "statStdev")
    return statistic(kind, number_list(context, node));
  number_list(context, node);
  throw util::Error("不支持的数学节点：" + kind);
}

}  // namespace

std::string format_fixed_number(double value, int decimals, bool grouping, std::string_view affix) {
  if (!(std::fabs(value) < 1e15)) throw util::Error("数字绝对值必须小于 1e15");
  double scale = std::pow(10.0, decimals);
  value = round_half_away(value * scale) / scale;
  if (!(std::fabs(value) < 1e15)) throw util::Error("数字绝对值必须小于 1e15");
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, std::fabs(value));
  std::string digits(buffer);
  if (grouping) {
    std::size_t point = digits.find('.');
    std::string whole = digits.substr(0, point);
    std::string grouped;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      if (i != 0 && (whole.size() - i) % 3 == 0) grouped += ',';
      grouped += whole[i];
    }
    digits = grouped + (point == std::string::npos ? "" : digits.substr(point));
  }
  return (value < 0 ? "-" : "") + std::string(affix) + digits;
}

std::string format_scientific_number(double value) {
  if (value == 0) return "0.00E+00";
  double a = std::fabs(value);
  double e = std::floor(std::log10(a));
  double m = round_half_away(a / std::pow(10.0, e) * 100) / 100;
  if (m >= 10) {
    m /= 10;
    e += 1;
  }
  char buffer[64];
  auto exponent = static_cast<long long>(e);
  std::snprintf(buffer, sizeof buffer, "%s%.2fE%c%02lld", value < 0 ? "-" : "", m,
                exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
  return buffer;
}

RpaNodeOutput rpa_math_nodes(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  if (kind == "pointDistance")
    return rpa_write_output(context, node, point_distance(context, node));
  if (kind == "numberFormat" || kind == "numberFraction") {
    double input = required_number(context, node, "input");
    if (kind == "numberFraction") return rpa_write_output(context, node, number_fraction(input));
    std::string preset = rpa_text_param(context, node, "preset");
    return rpa_write_output(context, node, number_format(input, preset));
  }
  double result = numeric(context, node);
  if (!std::isfinite(result)) throw util::Error("计算结果不是有效数字");
  return rpa_write_output(context, node, rpa_float_to_json(result));
}

}  // namespace halcyra::rpa
