// The list family: in-place kinds change the list where the variable holds it; value kinds read
// their list through the parameter layer and hand the result to the output variable. The set
// kinds keep loose equality but look values up through RpaLooseIndex, so their work grows with
// the list lengths rather than with their product.
#include "features/rpa/nodes_list.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string_view>
#include <unordered_set>

#include "features/rpa/conditions.hpp"
#include "features/rpa/expression.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/value_order.hpp"
#include "features/rpa/values.hpp"
#include "json/seeded_map.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::rpa {

using json::Json;

namespace {

// Two numbers loose equality may join differ by less than 2.3e-16, so they lie in the same or
// neighbouring cells of this width (huge values, equal only when identical, are their own key).
double number_cell(double x) {
  double scaled = x * 1e15;
  return std::isfinite(scaled) ? std::floor(scaled) : x;
}

std::mt19937_64& random_source() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

void shuffle_list(Json& list) {
  for (std::size_t i = list.size(); i > 1; --i) {
    std::uniform_int_distribution<std::size_t> pick(0, i - 1);
    std::size_t j = pick(random_source());
    std::swap(list[i - 1], list[j]);
  }
}

// The exact form of a value for exact equality: same type and content, object keys in any
// order, 1 and 1.0 apart. A value holding NaN equals nothing, which `unique` reports.
void exact_key(const Json& value, std::string& out, bool& unique) {
  switch (value.type()) {
    case Json::value_t::null:
      out += 'n';
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? 't' : 'f';
      break;
    case Json::value_t::number_integer:
      out += 'i' + std::to_string(value.get<std::int64_t>()) + ';';
      break;
    case Json::value_t::number_unsigned:
      out += 'i' + std::to_string(value.get<std::uint64_t>()) + ';';
      break;
    case Json::value_t::number_float: {
      double number = value.get<double>();
      if (std::isnan(number)) unique = true;
      if (number == 0) number = 0;  // -0 equals 0
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "d%.17g;", number);
      out += buffer;
      break;
    }
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      out += 's' + std::to_string(text.size()) + ':' + text;
      break;
    }
    case Json::value_t::array:
      out += '[';
      for (const Json& element : value) exact_key(element, out, unique);
      out += ']';
      break;
    case Json::value_t::object: {
      std::vector<std::pair<std::string_view, const Json*>> items;
      for (auto it = value.begin(); it != value.end(); ++it) items.emplace_back(it.key(), &*it);
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      for (const auto& [key, cell] : items) {
        out += std::to_string(key.size()) + ':';
        out += key;
        exact_key(*cell, out, unique);
      }
      out += '}';
      break;
    }
    default:
      unique = true;
      break;
  }
}

}  // namespace

namespace {

// A sort key: the number when there is one, else the text; NaN is equal to everything.
struct SortKey {
  std::optional<double> number;
  std::string text;
};

bool key_less(const SortKey& a, const SortKey& b) {
  if (a.number && b.number) return *a.number < *b.number;  // false whenever NaN is involved
  return a.text < b.text;
}

Json sorted(Json list, std::vector<SortKey> keys, bool descending) {
  std::vector<std::size_t> order(list.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  rpa_stable_sort(order,
                  [&keys](std::size_t a, std::size_t b) { return key_less(keys[a], keys[b]); });
  if (descending) std::reverse(order.begin(), order.end());
  Json out = Json::array();
  for (std::size_t i : order) out.push_back(std::move(list[i]));
  return out;
}

Json list_sort(RpaExecutionContext& context, const RpaNode& node, Json list) {
  std::vector<SortKey> keys;
  keys.reserve(list.size());
  for (const Json& element : list)
    keys.push_back({rpa_number_of(element), json_value_to_text(element)});
  bool descending = rpa_bool_param(context, node, "descending", false);
  return sorted(std::move(list), std::move(keys), descending);
}

Json list_sort_by(RpaExecutionContext& context, const RpaNode& node, Json list) {
  std::string key = rpa_required_text_param(context, node, "key", "键");
  std::vector<SortKey> keys;
  keys.reserve(list.size());
  for (const Json& element : list) {
    std::string text;
    if (element.is_object())
      if (auto it = element.find(key); it != element.end()) text = json_value_to_text(*it);
    keys.push_back({util::parse_double(text, util::BeyondRange::round), std::move(text)});
  }
  bool descending = rpa_bool_param(context, node, "descending", false);
  return sorted(std::move(list), std::move(keys), descending);
}

Json list_unique(const Json& list) {
  json::SeededStringSet seen;
  Json out = Json::array();
  std::string key;
  for (const Json& element : list) {
    key.clear();
    bool unique = false;
    exact_key(element, key, unique);
    if (unique || seen.insert(key).second) out.push_back(element);
  }
  return out;
}

Json list_union(const Json& list, const Json& list2) {
  RpaLooseIndex index;
  Json out = list;
  for (const Json& element : out) index.add(element);
  for (const Json& element : list2) {
    if (index.contains_equal(element)) continue;
    index.add(element);
    out.push_back(element);
  }
  return out;
}

Json list_filter_by(const Json& list, const Json& list2, bool keep_found) {
  RpaLooseIndex index;
  for (const Json& element : list2) index.add(element);
  Json out = Json::array();
  for (const Json& element : list)
    if (index.contains_equal(element) == keep_found) out.push_back(element);
  return out;
}

Json list_cartesian(const Json& list, const Json& list2) {
  std::size_t a = list.size(), b = list2.size();
  if (a != 0 && b > 10000 / a) throw util::Error("笛卡尔积超过 10000 项");
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(a * b);
  for (const Json& x : list)
    for (const Json& y : list2) out.push_back(Json::array({x, y}));
  return out;
}

Json list_chunk(const Json& list, std::int64_t count) {
  std::size_t size = count < 2 ? 1 : static_cast<std::size_t>(count);
  Json out = Json::array();
  for (std::size_t i = 0; i < list.size(); i += size) {
    Json chunk = Json::array();
    for (std::size_t j = i; j < std::min(list.size(), i + size); ++j) chunk.push_back(list[j]);
    out.push_back(std::move(chunk));
  }
  return out;
}

Json list_flatten(const Json& list) {
  Json out = Json::array();
  for (const Json& element : list) {
    if (element.is_array())
      for (const Json& inner : element) out.push_back(inner);
    else
      out.push_back(element);
  }
  return out;
}

Json trim_value(const Json& value, std::size_t depth, std::size_t& counter) {
  if (counter > 10000) throw util::Error("列表超过 10000 项");
  if (value.is_string())
    return Json(std::string(util::trim_unicode(value.get_ref<const std::string&>())));
  if (!value.is_array()) return value;
  if (depth >= 8) throw util::Error("列表嵌套超过 8 层");
  Json out = Json::array();
  for (const Json& element : value) {
    ++counter;
    out.push_back(trim_value(element, depth + 1, counter));
  }
  return out;
}

Json list_trim(const Json& list) {
  std::size_t counter = 0;
  Json out = Json::array();
  for (const Json& element : list) {
    ++counter;
    out.push_back(trim_value(element, 1, counter));
  }
  return out;
}

Json list_remove_empty(const Json& list) {
  Json out = Json::array();
  for (const Json& element : list) {
    if (element.is_null()) continue;
    if (element.is_string() && util::trim_unicode(element.get_ref<const std::string&>()).empty())
      continue;
    out.push_back(element);
  }
  return out;
}

std::vector<double> number_list(const Json& list) {
  std::vector<double> numbers;
  numbers.reserve(list.size());
  for (const Json& element : list) numbers.push_back(rpa_value_as_number(element));
  return numbers;
}

Json list_statistic(const std::string& kind, const Json& list) {
  std::vector<double> numbers = number_list(list);
  if (numbers.empty()) {
    if (kind == "listSum") return Json(0);
    throw util::Error("列表为空，无法计算");
  }
  if (kind == "listSum" || kind == "listAverage") {
    double sum = -0.0;
    for (double number : numbers) sum += number;
    return rpa_json_number(kind == "listSum" ? sum : sum / static_cast<double>(numbers.size()));
  }
  const double limit = std::numeric_limits<double>::max();
  bool max = kind == "listMax";
  double best = max ? -limit : limit;
  for (double number : numbers)
    if (max ? number > best : number < best) best = number;
  return rpa_json_number(best);
}

Json list_cosine(const Json& list, const Json& list2) {
  if (list.size() > 100000 || list2.size() > 100000) throw util::Error("列表超过 10 万个数");
  std::vector<double> a = number_list(list);
  std::vector<double> b = number_list(list2);
  if (a.size() != b.size() || a.empty()) return Json(0);
  double dot = -0.0, aa = -0.0, bb = -0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  if (aa == 0 || bb == 0) return Json(0);
  double result = dot / (std::sqrt(aa) * std::sqrt(bb));
  if (!std::isfinite(result)) throw util::Error("余弦结果不是有效数字");
  return rpa_json_number(result);
}

Json list_format(RpaExecutionContext& context, const RpaNode& node, const Json& list) {
  if (list.size() > 10000) throw util::Error("列表超过 10000 项");
  std::string pattern = rpa_text_param(context, node, "template");
  std::string separator = rpa_text_param(context, node, "separator");
  std::string prefix = rpa_text_param(context, node, "prefix");
  std::string suffix = rpa_text_param(context, node, "suffix");
  if (util::trim_unicode(pattern).empty()) pattern = "{item}";
  std::string out = prefix;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += separator;
    std::string text = rpa_replace_all(pattern, "{index1}", std::to_string(i + 1));
    text = rpa_replace_all(text, "{index}", std::to_string(i));
    out += rpa_replace_all(text, "{item}", json_value_to_text(list[i]));
  }
  return Json(out + suffix);
}

std::vector<std::vector<double>> key_points_from_list(const Json& list) {
  std::vector<std::vector<double>> points;
  points.reserve(list.size());
  for (const Json& element : list) {
    if (!element.is_array()) throw util::Error("关键点必须是坐标数组");
    if (element.size() != 2 && element.size() != 3) throw util::Error("每个关键点只能有 2 或 3 个坐标");
    std::vector<double> point;
    for (const Json& coordinate : element) point.push_back(rpa_value_as_number(coordinate));
    points.push_back(std::move(point));
  }
  return points;
}

// 1 for identical key-point sequences, falling towards 0 as their mean distance grows.
Json gesture_similarity(const Json& list, const Json& list2) {
  if (list.size() > 1000 || list2.size() > 1000) throw util::Error("关键点超过 1000 个");
  if (list.empty() || list2.empty()) throw util::Error("关键点不能为空");
  if (list.size() != list2.size()) throw util::Error("两组关键点数量不一致");
  auto a = key_points_from_list(list);
  auto b = key_points_from_list(list2);
  double total = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) throw util::Error("坐标维度不一致");
    double squares = 0;
    for (std::size_t k = 0; k < a[i].size(); ++k)
      squares += (a[i][k] - b[i][k]) * (a[i][k] - b[i][k]);
    total += std::sqrt(squares);
  }
  double score = std::exp(-10 * total / static_cast<double>(a.size()));
  if (!std::isfinite(score)) throw util::Error("相似度不是有效数字");
  return rpa_json_number(score);
}

Json list_slice(const Json& list, std::int64_t start, std::int64_t end) {
  const auto n = static_cast<std::int64_t>(list.size());
  if (start < 0) start += n;
  start = std::clamp<std::int64_t>(start, 0, n);
  if (end < 0) end += n + 1;
  end = std::clamp<std::int64_t>(end, 0, n);
  start = std::min(start, end);
  Json out = Json::array();
  for (std::int64_t i = start; i < end; ++i) out.push_back(list[static_cast<std::size_t>(i)]);
  return out;
}

RpaNodeOutput in_place(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  std::string name = rpa_variable_name_param(context, node, "variableName");
  Json value;
  if (kind == "listAppend" || kind == "listInsert" || kind == "listSet" ||
      kind == "listRemoveValue")
    value = rpa_raw_param(context, node, "value");
  std::int64_t index = 0;
  if (kind == "listInsert" || kind == "listSet" || kind == "listRemove")
    index = rpa_int_param(context, node, "index", 0);
  if ((kind == "listAppend" || kind == "listInsert") && !context.variables.contains(name))
    rpa_set_variable(context.variables, name, Json::array());
  auto found = context.variables.find(name);
  if (found == context.variables.end()) throw util::Error("变量 " + name + " 不存在");
  Json& list = found->second;
  if (!list.is_array()) throw util::Error("变量 " + name + " 不是列表");
  auto& items = list.get_ref<Json::array_t&>();
  if (kind == "listAppend") {
    items.push_back(std::move(value));
  } else if (kind == "listInsert") {
    if (items.empty() || index == static_cast<std::int64_t>(items.size()))
      items.push_back(std::move(value));
    else
      items.insert(
          items.begin() + static_cast<std::ptrdiff_t>(normalize_list_index(items.size(), index)),
          std::move(value));
  } else if (kind == "listSet") {
    items[normalize_list_index(items.size(), index)] = std::move(value);
  } else if (kind == "listRemove") {
    items.erase(items.begin() +
                static_cast<std::ptrdiff_t>(normalize_list_index(items.size(), index)));
  } else if (kind == "listRemoveValue") {
    auto it = std::find_if(items.begin(), items.end(), [&value](const Json& element) {
      return rpa_values_equal(element, value);
    });
    if (it == items.end()) throw util::Error("列表中没有要删除的值");
    items.erase(it);
  } else {
    items.clear();
  }
  return rpa_node_output_from_message(name + " 现有 " + std::to_string(items.size()) + " 个元素");
}

// listMap: an expression in x per element, or one of five operations with a constant operand.
Json list_map(RpaExecutionContext& context, const RpaNode& node, const Json& list) {
  std::string expression = rpa_text_param(context, node, "expression");
  Json out = Json::array();
  if (!util::trim_unicode(expression).empty()) {
    for (const Json& element : list) {
      auto number = rpa_number_of(element);
      if (!number || element.is_null()) throw util::Error("映射表达式只能用于数字");
      out.push_back(rpa_json_number(evaluate_math_expression(expression, "x", *number)));
    }
    return out;
  }
  std::string op = rpa_text_param(context, node, "operator");
  double operand = rpa_required_number_param(context, node, "operand");
  for (const Json& element : list) {
    double x = rpa_value_as_number(element);
    out.push_back(rpa_json_number(rpa_map_operation(op, x, operand)));
  }
  return out;
}

std::optional<Json> list_value(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  if (kind == "listCreate") {
    Json items = rpa_raw_param(context, node, "items");
    if (items.is_string()) {
      Json parsed = text_to_json_value(items.get_ref<const std::string&>());
      // Text that is not JSON stays text and is refused as such.
      items = std::move(parsed);
    }
    return rpa_value_as_list(std::move(items));
  }
  if (kind == "listFill") {
    std::int64_t quantity = rpa_int_param(context, node, "quantity", 1);
    if (quantity < 0 || quantity > 10000) throw util::Error("数量必须在 0 到 10000 之间");
    Json value = rpa_raw_param(context, node, "value");
    return Json(Json::array_t(static_cast<std::size_t>(quantity), value));
  }
  static const std::unordered_set<std::string_view> known = {
      "listGet",     "listLength",       "listSlice",      "listFind",       "listCount",
      "listFilter",  "listMerge",        "listReverse",    "listSort",       "listSortBy",
      "listUnique",  "listShuffle",      "listSample",     "listUnion",      "listIntersection",
      "listDifference", "listCartesian", "listChunk",      "listFlatten",    "listTrim",
      "listRemoveEmpty", "listSum",       "listAverage",    "listMax",        "listMin",
      "listCosine",  "listFormat",       "gestureScore",   "listMap"};
  if (kind == "traceMine") return rpa_trace_mine_node(context, node);
  if (!known.contains(kind)) return std::nullopt;
  Json list = rpa_list_param(context, node, "list");
  if (kind == "listGet") {
    std::size_t at = normalize_list_index(list.size(), rpa_int_param(context, node, "index", 0));
    return list[at];
  }
  if (kind == "listLength") return Json(list.size());
  if (kind == "listSlice") {
    std::int64_t start = rpa_int_param(context, node, "start", 0);
    std::int64_t end = rpa_int_param(context, node, "end", -1);
    return list_slice(list, start, end);
  }
  if (kind == "listFind" || kind == "listCount") {
    Json value = rpa_raw_param(context, node, "value");
    std::int64_t count = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!rpa_values_equal(list[i], value)) continue;
      if (kind == "listFind") return Json(static_cast<std::int64_t>(i));
      ++count;
    }
    return Json(kind == "listFind" ? -1 : count);
  }
  if (kind == "listFilter") {
    std::string op = rpa_text_param(context, node, "operator");
    Json right = rpa_raw_param(context, node, "right");
    Json out = Json::array();
    for (const Json& element : list)
      if (rpa_compare_values(op, element, right)) out.push_back(element);
    return out;
  }
  if (kind == "listMerge") {
    Json list2 = rpa_list_param(context, node, "list2");
    for (Json& element : list2) list.push_back(std::move(element));
    return list;
  }
  if (kind == "listReverse") {
    std::reverse(list.begin(), list.end());
    return list;
  }
  if (kind == "listSort") return list_sort(context, node, std::move(list));
  if (kind == "listSortBy") return list_sort_by(context, node, std::move(list));
  if (kind == "listUnique") return list_unique(list);
  if (kind == "listShuffle") {
    shuffle_list(list);
    return list;
  }
  if (kind == "listSample") {
    std::int64_t count = rpa_int_param(context, node, "count", 1);
    if (count > static_cast<std::int64_t>(list.size()))
      throw util::Error("采样数量 " + std::to_string(count) + " 超过列表长度 " +
                        std::to_string(list.size()));
    shuffle_list(list);
    Json out = Json::array();
    for (std::int64_t i = 0; i < count; ++i)
      out.push_back(std::move(list[static_cast<std::size_t>(i)]));
    return out;
  }
  if (kind == "listChunk") return list_chunk(list, rpa_int_param(context, node, "count", 1));
  if (kind == "listFlatten") return list_flatten(list);
  if (kind == "listTrim") return list_trim(list);
  if (kind == "listRemoveEmpty") return list_remove_empty(list);
  if (kind == "listFormat") return list_format(context, node, list);
  if (kind == "listMap") return list_map(context, node, list);
  if (kind == "listSum" || kind == "listAverage" || kind == "listMax" || kind == "listMin")
    return list_statistic(kind, list);
  Json list2 = rpa_list_param(context, node, "list2");
  if (kind == "listCosine") return list_cosine(list, list2);
  if (kind == "gestureScore") return gesture_similarity(list, list2);
  if (kind == "listUnion") return list_union(list, list2);
  if (kind == "listIntersection") return list_filter_by(list, list2, true);
  if (kind == "listDifference") return list_filter_by(list, list2, false);
  return list_cartesian(list, list2);
}

}  // namespace

std::string rpa_replace_all(std::string_view text, std::string_view search,
                            std::string_view replacement) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(search, start)) != std::string_view::npos;
       start = at + search.size())
    out.append(text.substr(start, at - start)).append(replacement);
  return out.append(text.substr(start));
}

Json rpa_json_number(double value) {
  if (std::fabs(value) < 9e15 && value == std::trunc(value))
    return Json(static_cast<std::int64_t>(value));
  if (std::isfinite(value)) return Json(value);
  return Json(nullptr);
}

std::size_t normalize_list_index(std::size_t length, std::int64_t index) {
  const auto n = static_cast<std::int64_t>(length);
  std::int64_t i = index < 0 ? index + n : index;
  if (i < 0 || i >= n)
    throw util::Error("下标 " + std::to_string(index) + " 超出列表范围（长度 " +
                      std::to_string(length) + "）");
  return static_cast<std::size_t>(i);
}

void RpaLooseIndex::add(const Json& value) {
  std::size_t at = entries_.size();
  std::optional<double> number = rpa_number_of(value);
  by_text_[json_value_to_text(value)].push_back(at);
  if (number && std::isfinite(*number)) by_number_[number_cell(*number)].push_back(at);
  entries_.push_back({value, number});
}

bool RpaLooseIndex::contains_equal(const Json& value) const {
  std::optional<double> number = rpa_number_of(value);
  // Text equality decides whenever one side does not read as a number.
  if (auto it = by_text_.find(json_value_to_text(value)); it != by_text_.end())
    for (std::size_t at : it->second)
      if (!number || !entries_[at].number) return true;
  if (!number || !std::isfinite(*number)) return false;
  double cell = number_cell(*number);
  // Huge values have cell - 1 == cell: one cell to look at.
  const double keys[3] = {cell, cell - 1, cell + 1};
  const std::size_t looks = cell - 1 == cell ? 1 : 3;
  for (std::size_t k = 0; k < looks; ++k) {
    auto it = by_number_.find(keys[k]);
    if (it == by_number_.end()) continue;
    for (std::size_t at : it->second)
      if (rpa_values_equal(entries_[at].value, value)) return true;
  }
  return false;
}

std::optional<RpaNodeOutput> rpa_list_nodes(RpaExecutionContext& context, const RpaNode& node) {
  static const std::unordered_set<std::string_view> in_place_kinds = {
      "listAppend", "listInsert", "listSet", "listRemove", "listRemoveValue", "listClear"};
  if (in_place_kinds.contains(node.kind)) return in_place(context, node);
  std::optional<Json> value = list_value(context, node);
  if (!value) return std::nullopt;
  return rpa_write_output(context, node, std::move(*value));
}

}  // namespace halcyra::rpa
