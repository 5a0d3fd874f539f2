#include "features/rpa/nodes_math_extra.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "features/rpa/mysql_rows.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/values.hpp"
#include "json/json.hpp"
#include "json/seeded_map.hpp"
#include "util/error.hpp"

namespace halcyra::rpa {

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;

double required_number(RpaExecutionContext& context, const RpaNode& node, std::string_view key) {
  return rpa_required_number_param(context, node, key);
}

std::int64_t integer_param(RpaExecutionContext& context, const RpaNode& node,
                           std::string_view key) {
  double value = required_number(context, node, key);
  if (!std::isfinite(value) || std::trunc(value) != value) throw util::Error("该数值必须是整数");
  return rpa_truncate_to_int(value);
}

std::vector<double> number_list(RpaExecutionContext& context, const RpaNode& node) {
  std::vector<double> numbers;
  for (const json::Json& item : rpa_value_as_list(rpa_raw_param(context, node, "list")))
    numbers.push_back(rpa_value_as_number(item));
  if (numbers.empty()) throw util::Error("列表为空，无法统计");
  return numbers;
}

json::Json unsigned_result(unsigned __int128 value) {
  if (value >= (static_cast<unsigned __int128>(1) << 63)) throw util::Error("结果超出整数范围");
  return static_cast<std::uint64_t>(value);
}

std::uint64_t magnitude(std::int64_t value) {
  return value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
}

json::Json trig(RpaExecutionContext& context, const RpaNode& node) {
  double input = required_number(context, node, "input");
  std::string function = rpa_text_param(context, node, "function");
  bool degrees = rpa_text_param(context, node, "unit") != "radian";
  double angle = degrees ? input * 0.017453292519943295 : input;
  double result = 0;
  if (function == "sin") result = std::sin(angle);
  else if (function == "cos") result = std::cos(angle);
  else if (function == "tan") result = std::tan(angle);
  else if (function == "asin" || function == "acos" || function == "atan") {
    result = function == "asin"   ? std::asin(input)
             : function == "acos" ? std::acos(input)
                                  : std::atan(input);
    if (degrees) result *= 57.29577951308232;
  } else {
    throw util::Error("不支持的三角函数：" + function);
  }
  if (!std::isfinite(result)) throw util::Error("三角函数结果不是有效数字");
  return rpa_float_to_json(result);
}

json::Json lcm(RpaExecutionContext& context, const RpaNode& node) {
  std::uint64_t a = magnitude(integer_param(context, node, "left"));
  std::uint64_t b = magnitude(integer_param(context, node, "right"));
  if (a == 0 || b == 0) return std::uint64_t{0};
  std::uint64_t x = a, y = b;
  while (y != 0) x = std::exchange(y, x % y);
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a / x, b, &product)) throw util::Error("最小公倍数超出范围");
  return unsigned_result(product);
}

json::Json permutation(RpaExecutionContext& context, const RpaNode& node) {
  std::int64_t n = integer_param(context, node, "n");
  std::int64_t k = integer_param(context, node, "k");
  std::string mode = rpa_text_param(context, node, "mode");
  if (!(0 <= k && k <= n && n <= 20)) throw util::Error("排列组合要求 0 ≤ k ≤ n ≤ 20");
  unsigned __int128 p = 1;
  for (std::int64_t i = 0; i < k; ++i) p *= static_cast<unsigned __int128>(n - i);
  if (mode == "combination") {
    unsigned __int128 factorial = 1;
    for (std::int64_t i = 2; i <= k; ++i) factorial *= static_cast<unsigned __int128>(i);
    p /= factorial;
  }
  return unsigned_result(p);
}

std::string mode_key(const json::Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return json::dump(value);
}

json::Json stat_mode(RpaExecutionContext& context, const RpaNode& node) {
  json::Json list = rpa_list_param(context, node, "list");
  if (list.empty()) throw util::Error("列表为空，无法统计");
  // Counted by key once (not pairwise); the first element to reach the highest count wins.
  json::SeededStringMap<std::size_t> counts;
  std::vector<std::string> keys;
  keys.reserve(list.size());
  for (const json::Json& item : list) {
    keys.push_back(mode_key(item));
    ++counts[keys.back()];
  }
  std::size_t best = 0;
  std::size_t best_count = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::size_t count = counts[keys[i]];
    if (count > best_count) {
      best = i;
      best_count = count;
    }
  }
  return list[best];
}

json::Json percentile(RpaExecutionContext& context, const RpaNode& node) {
  std::vector<double> values = number_list(context, node);
  std::stable_sort(values.begin(), values.end(), [](double a, double b) { return a < b; });
  double p = rpa_number_param(context, node, "percentile", 50);
  if (!(p >= 0 && p <= 100)) throw util::Error("百分位必须在 0 到 100 之间");
  if (values.size() == 1) return rpa_float_to_json(values[0]);
  double pos = static_cast<double>(values.size() - 1) * (p / 100);
  double lo = std::floor(pos);
  double hi = std::ceil(pos);
  double f = pos - lo;
  return rpa_float_to_json(f * values[static_cast<std::size_t>(hi)] +
                           (1 - f) * values[static_cast<std::size_t>(lo)]);
}

json::Json normalize(RpaExecutionContext& context, const RpaNode& node) {
  std::vector<double> values = number_list(context, node);
  double min = std::numeric_limits<double>::quiet_NaN();
  double max = min;
  for (double v : values) {
    if (std::isnan(v)) continue;
    min = std::isnan(min) ? v : std::min(min, v);
    max = std::isnan(max) ? v : std::max(max, v);
  }
  if (!(std::fabs(max - min) >= kEpsilon)) throw util::Error("列表数值都相同，无法归一化");
  json::Json out = json::Json::array();
  for (double v : values) out.push_back(rpa_float_to_json((v - min) / (max - min)));
  return out;
}

json::Json standardize(RpaExecutionContext& context, const RpaNode& node) {
  std::vector<double> values = number_list(context, node);
  double sum = 0;
  for (double v : values) sum += v;
  double mean = sum / static_cast<double>(values.size());
  double squares = 0;
  for (double v : values) squares += (v - mean) * (v - mean);
  double sd = std::sqrt(squares / static_cast<double>(values.size()));
  if (!(sd >= kEpsilon)) throw util::Error("标准差为 0，无法标准化");
  json::Json out = json::Json::array();
  for (double v : values) out.push_back(rpa_float_to_json((v - mean) / sd));
  return out;
}

std::mt19937_64& generator() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

// A 52-bit fraction in [0, 1).
double unit_draw() { return static_cast<double>(generator()() >> 12) * 0x1p-52; }

double draw_between(double low, double high) {
  double width = high - low;
  if (!std::isfinite(low) || !std::isfinite(width)) throw util::Error("随机数范围不合法");
  return low + width * unit_draw();
}

double round_half_away(double value) { return std::round(value); }

json::Json random_series(RpaExecutionContext& context, const RpaNode& node) {
  std::int64_t quantity = rpa_round_to_int(rpa_number_param(context, node, "quantity", 10));
  if (quantity < 1 || quantity > 10000) throw util::Error("数量必须在 1 到 10000 之间");
  std::string distribution = rpa_text_param(context, node, "distribution");
  std::int64_t decimals = rpa_round_to_int(rpa_number_param(context, node, "decimals", -1));
  double scale =
      decimals >= 0 ? std::pow(10.0, static_cast<double>(std::min<std::int64_t>(decimals, 8))) : 0;
  json::Json out = json::Json::array();
  for (std::int64_t i = 0; i < quantity; ++i) {
    double value = 0;
    bool rounded = decimals >= 0;
    if (distribution == "normal") {
      double mean = rpa_number_param(context, node, "mean", 0);
      double stdev = rpa_number_param(context, node, "stdev", 1);
      if (!(stdev > 0)) throw util::Error("标准差必须大于 0");
      double z = 0;
      do {
        double u1 = draw_between(kEpsilon, 1);
        double u2 = unit_draw();
        z = std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2);
      } while (!std::isfinite(z));
      value = mean + stdev * z;
    } else if (distribution == "integer") {
      double min = rpa_number_param(context, node, "min", 0);
      double max = rpa_number_param(context, node, "max", 100);
      for (double bound : {min, max})
        if (!std::isfinite(bound) || std::trunc(bound) != bound || std::fabs(bound) > 1e15)
          throw util::Error("整数随机的范围必须是整数");
      if (max < min) throw util::Error("最小值不能大于最大值");
      std::uniform_int_distribution<std::int64_t> pick(static_cast<std::int64_t>(min),
                                                       static_cast<std::int64_t>(max));
      value = static_cast<double>(pick(generator()));
      rounded = false;
    } else if (distribution == "exponential") {
      double lambda = rpa_number_param(context, node, "lambda", 1);
      if (!(lambda > 0)) throw util::Error("速率必须大于 0");
      value = -std::log(draw_between(kEpsilon, 1)) / lambda;
    } else {
      double min = rpa_number_param(context, node, "min", 0);
      double max = rpa_number_param(context, node, "max", 100);
      if (min > max) throw util::Error("最小值不能大于最大值");
      value = min == max ? min : draw_between(min, max);
    }
    if (rounded) value = round_half_away(value * scale) / scale;
    out.push_back(rpa_float_to_json(value));
  }
  return out;
}

}  // namespace

RpaNodeOutput rpa_math_extra_nodes(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  auto output = [&](json::Json value) { return rpa_write_output(context, node, std::move(value)); };
  if (kind == "mathTrig") return output(trig(context, node));
  if (kind == "mathExp") {
    double result = std::exp(required_number(context, node, "input"));
    if (!std::isfinite(result)) throw util::Error("指数结果超出范围");
    return output(rpa_float_to_json(result));
  }
  if (kind == "mathLcm") return output(lcm(context, node));
  if (kind == "mathFactorial") {
    std::int64_t n = integer_param(context, node, "input");
    if (n < 0 || n > 20) throw util::Error("阶乘只支持 0 到 20");
    unsigned __int128 f = 1;
    for (std::int64_t i = 2; i <= n; ++i) f *= static_cast<unsigned __int128>(i);
    return output(unsigned_result(f));
  }
  if (kind == "mathPermutation") return output(permutation(context, node));
  if (kind == "statMode") return output(stat_mode(context, node));
  if (kind == "statPercentile") return output(percentile(context, node));
  if (kind == "statNormalize") return output(normalize(context, node));
  if (kind == "statStandardize") return output(standardize(context, node));
  if (kind == "randomSeries") return output(random_series(context, node));
  throw util::Error("不支持的算法节点：" + kind);
}

}  // namespace halcyra::rpa
