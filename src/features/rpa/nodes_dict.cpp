#include "features/rpa/nodes_dict.hpp"

#include <cstdint>
#include <iterator>
#include <string>

#include "features/rpa/node_results.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/values.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

namespace {

// Removing a key puts the last entry in its place, so the rest keep their positions.
void remove_key(json::Json& object, const std::string& key) {
  if (!object.contains(key)) return;
  json::Json kept = json::Json::object();
  auto last = std::prev(object.end());
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it == last && it.key() != key) break;
    if (it.key() == key) {
      if (it != last) kept[last.key()] = std::move(*last);
      continue;
    }
    kept[it.key()] = std::move(*it);
  }
  object = std::move(kept);
}

json::Json dict_create(RpaExecutionContext& context, const RpaNode& node) {
  json::Json items = rpa_raw_param(context, node, "items");
  if (items.is_string()) items = text_to_json_value(items.get_ref<const std::string&>());
  if (items.is_object()) return items;
  if (items.is_string() && util::trim_unicode(items.get_ref<const std::string&>()).empty())
    return json::Json::object();
  throw util::Error("初始内容必须是 JSON 对象");
}

json::Json& dictionary_variable(RpaExecutionContext& context, const std::string& name) {
  auto found = context.variables.find(name);
  if (found == context.variables.end()) throw util::Error("变量 " + name + " 不存在");
  if (!found->second.is_object()) throw util::Error("变量 " + name + " 不是字典");
  return found->second;
}

RpaNodeOutput dict_set(RpaExecutionContext& context, const RpaNode& node) {
  std::string name = rpa_variable_name_param(context, node, "variableName");
  std::string key = rpa_required_text_param(context, node, "key", "键");
  json::Json value = rpa_raw_param(context, node, "value");
  if (!context.variables.count(name))
    rpa_set_variable(context.variables, name, json::Json::object());
  dictionary_variable(context, name)[key] = std::move(value);
  return rpa_node_output_from_message(name + "." + key + " 已设置");
}

RpaNodeOutput dict_delete(RpaExecutionContext& context, const RpaNode& node) {
  std::string name = rpa_variable_name_param(context, node, "variableName");
  std::string key = rpa_required_text_param(context, node, "key", "键");
  remove_key(dictionary_variable(context, name), key);
  return rpa_node_output_from_message(name + "." + key + " 已删除");
}

json::Json value_or_default(RpaExecutionContext& context, const RpaNode& node, json::Json value) {
  if (!value.is_null()) return value;
  return rpa_raw_param(context, node, "defaultValue");
}

json::Json dict_get(RpaExecutionContext& context, const RpaNode& node) {
  json::Json dict = rpa_dict_param(context, node, "dict");
  std::string key = rpa_required_text_param(context, node, "key", "键");
  const json::Json* current = &dict;
  static const json::Json kNull;
  for (std::string_view piece : util::split(key, '.')) {
    if (!current->is_object()) {
      current = &kNull;
      break;
    }
    auto found = current->find(piece);
    current = found == current->end() ? &kNull : &*found;
  }
  return value_or_default(context, node, *current);
}

RpaNodeOutput dict_has_key(RpaExecutionContext& context, const RpaNode& node) {
  json::Json dict = rpa_dict_param(context, node, "dict");
  std::string key = rpa_required_text_param(context, node, "key", "键");
  bool found = dict.contains(key);
  return rpa_node_output_with_branch("键 " + key + " " + (found ? "存在" : "不存在"), found);
}

json::Json dict_invert(const json::Json& dict) {
  json::Json result = json::Json::object();
  for (const auto& [key, value] : dict.items()) {
    std::string new_key;
    if (value.is_string()) {
      new_key = value.get<std::string>();
    } else if (value.is_boolean() || value.is_number()) {
      new_key = json::dump(value);
    } else {
      throw util::Error("键 " + key + " 的值不是文本、数字或布尔，不能反转");
    }
    result[new_key] = key;
  }
  return result;
}

// An optional sign and at least one decimal digit, within the signed 64-bit range.
bool parse_index(std::string_view text, std::int64_t& index) {
  bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (magnitude > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return false;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (negative) {
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
    index = magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1
                ? INT64_MIN
                : -static_cast<std::int64_t>(magnitude);
  } else {
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return false;
    index = static_cast<std::int64_t>(magnitude);
  }
  return true;
}

std::string_view skip_dots(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  return text;
}

}  // namespace

void json_map_extend(json::Json& target, const json::Json& source) {
  for (const auto& [key, value] : source.items()) target[key] = value;
}

json::Json rpa_dict_path_value(const json::Json& value, std::string_view path) {
  std::string_view rest = util::trim_unicode(path);
  if (rest.empty()) throw util::Error("路径不能为空");
  json::Json current = value;
  while (!rest.empty()) {
    if (rest.front() == '[') {
      std::size_t close = rest.find(']');
      if (close == std::string_view::npos) throw util::Error("路径里的下标缺少 ]");
      std::string_view digits = util::trim_unicode(rest.substr(1, close - 1));
      std::int64_t index = 0;
      if (!parse_index(digits, index)) throw util::Error("路径下标必须是整数");
      if (!current.is_array()) throw util::Error("路径指向的值不是列表");
      auto size = static_cast<std::int64_t>(current.size());
      if (index < 0) index += size;
      if (index < 0 || index >= size) {
        current = nullptr;
      } else {
        json::Json element = std::move(current[static_cast<std::size_t>(index)]);
        current = std::move(element);
      }
      rest = skip_dots(rest.substr(close + 1));
      continue;
    }
    std::size_t end = rest.find_first_of(".[");
    std::string_view key = rest.substr(0, end);
    if (key.empty()) throw util::Error("路径格式不合法");
    if (current.is_object()) {
      auto found = current.find(key);
      if (found == current.end()) {
        current = nullptr;
      } else {
        json::Json inner = std::move(*found);
        current = std::move(inner);
      }
    } else {
      current = nullptr;
    }
    rest = end == std::string_view::npos ? std::string_view() : skip_dots(rest.substr(end));
  }
  return current;
}

RpaNodeOutput rpa_dict_nodes(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  auto output = [&](json::Json value) { return rpa_write_output(context, node, std::move(value)); };
  if (kind == "dictCreate") return output(dict_create(context, node));
  if (kind == "dictSet") return dict_set(context, node);
  if (kind == "dictGet") return output(dict_get(context, node));
  if (kind == "dictDelete") return dict_delete(context, node);
  if (kind == "dictKeys" || kind == "dictValues") {
    json::Json dict = rpa_dict_param(context, node, "dict");
    json::Json list = json::Json::array();
    for (auto& [key, value] : dict.items())
      list.push_back(kind == "dictKeys" ? json::Json(key) : value);
    return output(std::move(list));
  }
  if (kind == "dictMerge") {
    json::Json dict = rpa_dict_param(context, node, "dict");
    json_map_extend(dict, rpa_dict_param(context, node, "dict2"));
    return output(std::move(dict));
  }
  if (kind == "dictHasKey") return dict_has_key(context, node);
  if (kind == "dictGetPath") {
    json::Json dict = rpa_dict_param(context, node, "dict");
    // A path into the dictionary ("a.b[0]"), not a file.
    std::string path = rpa_required_text_param(context, node, "path", "路径");
    return output(value_or_default(context, node, rpa_dict_path_value(dict, path)));
  }
  if (kind == "dictInvert") return output(dict_invert(rpa_dict_param(context, node, "dict")));
  throw util::Error("不支持的字典节点：" + kind);
}

}  // namespace halcyra::rpa
