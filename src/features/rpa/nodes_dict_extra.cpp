#include "features/rpa/nodes_dict_extra.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "features/rpa/expression.hpp"
#include "features/rpa/mysql_rows.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/values.hpp"
#include "json/json.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::rpa {

namespace {

json::Json dict_sort(RpaExecutionContext& context, const RpaNode& node) {
  json::Json dict = rpa_dict_param(context, node, "dict");
  std::vector<std::pair<std::string, json::Json>> pairs;
  for (auto& [key, value] : dict.items()) pairs.emplace_back(key, value);
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });  // keys are unique
  if (rpa_bool_param(context, node, "descending", false)) std::reverse(pairs.begin(), pairs.end());
  json::Json out = json::Json::array();
  for (auto& [key, value] : pairs) {
    json::Json entry = json::Json::object();
    entry["key"] = key;
    entry["value"] = std::move(value);
    out.push_back(std::move(entry));
  }
  return out;
}

// The value the path names, or none when a step finds nothing.
std::optional<json::Json> query_path(const json::Json& input, std::string_view path) {
  const json::Json* current = &input;
  while (!path.empty()) {
    if (path.front() == '[') {
      std::size_t close = path.find(']');
      if (close == std::string_view::npos) throw util::Error("路径里的下标缺少 ]");
      std::string_view content = path.substr(1, close - 1);
      std::string_view trimmed = util::trim_unicode(content);
      path.remove_prefix(close + 1);
      if (trimmed == "*") {
        if (current->is_array()) return *current;
        return std::nullopt;
      }
      if (path.starts_with('.')) path.remove_prefix(1);
      if (trimmed.size() >= 2 && (trimmed.front() == '"' || trimmed.front() == '\'') &&
          trimmed.back() == trimmed.front()) {
        std::string key(trimmed.substr(1, trimmed.size() - 2));
        if (!current->is_object() || !current->contains(key)) return std::nullopt;
        current = &(*current)[key];
        continue;
      }
      auto index = util::parse_decimal_int64(trimmed);
      if (!index) throw util::Error("路径下标不合法：" + std::string(content));
      if (!current->is_array()) return std::nullopt;
      std::int64_t size = static_cast<std::int64_t>(current->size());
      std::int64_t at = *index < 0 ? *index + size : *index;
      if (at < 0 || at >= size) return std::nullopt;
      current = &(*current)[static_cast<std::size_t>(at)];
      continue;
    }
    std::size_t end = path.find_first_of(".[");
    std::string key(path.substr(0, end));
    if (key.empty()) throw util::Error("路径格式不合法");
    path.remove_prefix(end == std::string_view::npos ? path.size() : end);
    if (!current->is_object() || !current->contains(key)) return std::nullopt;
    current = &(*current)[key];
    if (path.starts_with('.')) path.remove_prefix(1);
  }
  return *current;
}

json::Json json_query(RpaExecutionContext& context, const RpaNode& node) {
  json::Json input = rpa_raw_param(context, node, "input");
  if (input.is_string()) input = text_to_json_value(input.get_ref<const std::string&>());
  std::string path_text(util::trim_unicode(rpa_path_param(context, node, "path")));
  std::string_view path = path_text;
  if (path.empty()) return input;
  if (path.starts_with('$')) {
    path.remove_prefix(1);
    std::size_t pos = 0;
    while (pos < path.size()) {
      std::size_t next = pos;
      if (!util::is_unicode_whitespace(util::decode_utf8(path, next))) break;
      pos = next;
    }
    path.remove_prefix(pos);
    if (path.empty()) return input;
  }
  if (path.starts_with('.')) path.remove_prefix(1);
  if (auto found = query_path(input, path)) return std::move(*found);
  return rpa_raw_param(context, node, "defaultValue");
}

json::Json dict_filter(RpaExecutionContext& context, const RpaNode& node) {
  json::Json dict = rpa_dict_param(context, node, "dict");
  std::string condition = rpa_text_param(context, node, "condition");
  json::Json out = json::Json::object();
  if (!util::trim_unicode(condition).empty()) {
    for (auto& [key, value] : dict.items()) {
      auto number = rpa_number_of(value);
      if (!number) throw util::Error("键 " + key + " 的值不是数字，不能用条件过滤");
      if (evaluate_condition_expression(condition, "v", *number)) out[key] = value;
    }
    return out;
  }
  std::vector<std::string> keys;
  const std::string key_list = rpa_text_param(context, node, "keys");
  for (std::string_view piece : util::split(key_list, ',')) {
    std::string_view trimmed = util::trim_unicode(piece);
    if (!trimmed.empty()) keys.emplace_back(trimmed);
  }
  bool exclude = rpa_text_param(context, node, "mode") == "exclude";
  if (!exclude && keys.empty()) throw util::Error("请填写条件或要保留的键");
  for (auto& [key, value] : dict.items()) {
    bool listed = std::find(keys.begin(), keys.end(), key) != keys.end();
    if (listed != exclude) out[key] = value;
  }
  return out;
}

json::Json dict_map_values(RpaExecutionContext& context, const RpaNode& node) {
  std::string expression = rpa_text_param(context, node, "expression");
  std::string op = rpa_text_param(context, node, "operator");
  bool by_expression = !util::trim_unicode(expression).empty();
  double operand = 0;
  if (!by_expression) operand = rpa_required_number_param(context, node, "operand");
  json::Json dict = rpa_dict_param(context, node, "dict");
  json::Json out = json::Json::object();
  for (auto& [key, value] : dict.items()) {
    auto number = rpa_number_of(value);
    if (!number) throw util::Error("键 " + key + " 的值不是数字");
    double x = *number;
    double result = 0;
    if (by_expression) {
      result = evaluate_math_expression(expression, "v", x);
    } else {
      result = rpa_map_operation(op, x, operand);
    }
    out[key] = rpa_float_to_json(result);
  }
  return out;
}

// Without recursion per level: (value, prefix, depth) work in the order the entries come.
void flatten_value(const json::Json& top, json::Json& out) {
  struct Work {
    const json::Json* value;
    std::string prefix;
    int depth;
  };
  std::vector<Work> stack{{&top, "", 0}};
  while (!stack.empty()) {
    Work work = std::move(stack.back());
    stack.pop_back();
    if (work.depth > 32) throw util::Error("嵌套超过 32 层");
    const json::Json& value = *work.value;
    if (value.is_array()) {
      if (work.prefix.empty()) throw util::Error("只能扁平化字典");
      for (std::size_t i = value.size(); i-- > 0;)
        stack.push_back({&value[i], work.prefix + "[" + std::to_string(i) + "]", work.depth + 1});
    } else if (value.is_object()) {
      if (!work.prefix.empty() && value.empty()) {
        out[work.prefix] = json::Json::object();
        continue;
      }
      std::vector<Work> entries;
      for (auto it = value.begin(); it != value.end(); ++it)
        entries.push_back({&it.value(),
                           work.prefix.empty() ? it.key() : work.prefix + "." + it.key(),
                           work.depth + 1});
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) stack.push_back(std::move(*it));
    } else {
      if (work.prefix.empty()) throw util::Error("只能扁平化字典");
      out[work.prefix] = value;
    }
  }
}

}  // namespace

RpaNodeOutput rpa_dict_extra_nodes(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  auto output = [&](json::Json value) { return rpa_write_output(context, node, std::move(value)); };
  if (kind == "dictCopy") return output(rpa_dict_param(context, node, "dict"));
  if (kind == "dictSort") return output(dict_sort(context, node));
  if (kind == "jsonQuery") return output(json_query(context, node));
  if (kind == "dictFilter") return output(dict_filter(context, node));
  if (kind == "dictMapValues") return output(dict_map_values(context, node));
  if (kind == "dictFlatten") {
    json::Json out = json::Json::object();
    json::Json dict = rpa_dict_param(context, node, "dict");
    flatten_value(dict, out);
    return output(std::move(out));
  }
  throw util::Error("不支持的字典节点：" + kind);
}

}  // namespace halcyra::rpa
