#include "features/rpa/nodes_variables.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "app/out_of_memory.hpp"
#include "features/rpa/mysql_rows.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/nodes_time.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/values.hpp"
#include "json/json.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

namespace {

json::Json parse_json_or(std::string_view text, std::string_view prefix) {
  try {
    return json::parse(text);
  } catch (const json::ParseError& error) {
    throw util::Error(std::string(prefix) + error.what());
  }
}

// Truncated toward zero; NaN 0, the ends of the signed 64-bit range saturate.
std::int64_t truncate_saturated(double value) { return rpa_truncate_to_int(value); }

RpaNodeOutput store_named(RpaExecutionContext& context, const std::string& name, json::Json value) {
  std::string preview = rpa_value_preview(value, *context.secrets);
  rpa_set_variable(context.variables, name, std::move(value));
  return rpa_node_output_from_message(name + " = " + preview);
}

RpaNodeOutput run_set_variable(RpaExecutionContext& context, const RpaNode& node) {
  std::string name = rpa_variable_name_param(context, node, "variableName");
  json::Json value = rpa_value_param(context, node, "variableValue");
  std::string type = rpa_text_param(context, node, "valueType");
  json::Json converted;
  if (type == "json") {
    converted = parse_json_or(json_value_to_text(value), "JSON 不合法：");
  } else if (type == "string") {
    converted = json_value_to_text(value);
  } else if (type == "number") {
    converted = rpa_float_to_json(rpa_value_as_number(value));
  } else if (type == "boolean") {
    std::string text(util::trim_unicode(json_value_to_text(value)));
    converted = text == "1" || text == "yes" || text == "true";
  } else if (value.is_string()) {
    converted = text_to_json_value(value.get_ref<const std::string&>());
  } else {
    converted = std::move(value);
  }
  return store_named(context, name, std::move(converted));
}

RpaNodeOutput run_increment(RpaExecutionContext& context, const RpaNode& node) {
  std::string name = rpa_variable_name_param(context, node, "variableName");
  double step = rpa_number_param(context, node, "step", 1);
  auto found = context.variables.find(name);
  double current = found == context.variables.end() ? 0 : rpa_value_as_number(found->second);
  return store_named(context, name, rpa_float_to_json(step + current));
}

json::Json convert_type(json::Json value, const std::string& target) {
  if (target == "string") return json_value_to_text(value);
  if (target == "number") return rpa_float_to_json(rpa_value_as_number(value));
  if (target == "integer") return truncate_saturated(rpa_value_as_number(value));
  if (target == "boolean") {
    if (value.is_boolean()) return value;
    if (value.is_number()) return value.get<double>() != 0;
    std::string text = util::unicode_lower(util::trim_unicode(json_value_to_text(value)));
    return text == "1" || text == "yes" || text == "是" || text == "true";
  }
  if (value.is_string()) return parse_json_or(value.get_ref<const std::string&>(), "JSON 不合法：");
  return value;
}

std::mt19937_64& generator() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

json::Json random_number(RpaExecutionContext& context, const RpaNode& node) {
  double min = rpa_number_param(context, node, "min", 0);
  double max = rpa_number_param(context, node, "max", 100);
  if (min > max) throw util::Error("最小值不能大于最大值");
  bool integer = rpa_bool_param(context, node, "integer", true);
  if (integer) {
    double low_bound = std::ceil(min);
    double high_bound = std::floor(max);
    if (std::isnan(low_bound) || std::isnan(high_bound) || low_bound > high_bound)
      throw util::Error("范围内没有整数可取");
    std::int64_t low = truncate_saturated(low_bound);
    std::int64_t high = truncate_saturated(high_bound);
    return std::uniform_int_distribution<std::int64_t>(low, high)(generator());
  }
  double span = max - min;
  if (!std::isfinite(span) || !std::isfinite(min)) throw util::Error("随机数范围不合法");
  double unit = static_cast<double>(generator()() >> 12) * 0x1.0p-52;
  return rpa_float_to_json(min + span * unit);
}

}  // namespace

RpaNodeOutput rpa_variable_nodes(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  if (kind == "setVariable") return run_set_variable(context, node);
  if (kind == "incrementVariable") return run_increment(context, node);
  if (kind == "typeConvert") {
    json::Json input = rpa_raw_param(context, node, "input");
    std::string target = rpa_text_param(context, node, "targetType");
    return rpa_write_output(context, node, convert_type(std::move(input), target));
  }
  if (kind == "jsonParse") {
    std::string input = rpa_text_param(context, node, "input");
    return rpa_write_output(context, node, parse_json_or(input, "JSON 解析失败："));
  }
  if (kind == "jsonStringify") {
    json::Json input = rpa_value_param(context, node, "input");
    bool pretty = rpa_bool_param(context, node, "pretty", false);
    std::string text;
    try {
      text = pretty ? json::dump_pretty(input) : json::dump(input);
    } catch (const std::exception& error) {
      throw util::Error(app::failure_text(error));
    }
    return rpa_write_output(context, node, std::move(text));
  }
  if (kind == "randomNumber") return rpa_write_output(context, node, random_number(context, node));
  if (auto output = rpa_time_nodes(context, node)) return std::move(*output);
  throw util::Error("不支持的变量节点：" + kind);
}

}  // namespace halcyra::rpa
