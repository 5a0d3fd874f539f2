// traceMine: process mining over execution traces (nested lists, trace objects or flat events
// grouped by trace id): path variants, step transitions, slowest steps and failing steps. Every
// ranking is a stable sort of first-appearance order, so the output depends on the input alone.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include "features/rpa/nodes_list.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/value_order.hpp"
#include "features/rpa/values.hpp"
#include "json/seeded_map.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

using json::Json;

namespace {

constexpr std::size_t kMaxTraces = 5000;
constexpr std::size_t kMaxSteps = 200;
constexpr std::size_t kMaxNameCharacters = 200;

struct TraceStep {
  std::string name;
  double duration = 0;
  bool failed = false;
};

using Trace = std::vector<TraceStep>;

const Json* first_key(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (auto it = object.find(key); it != object.end()) return &*it;
  return nullptr;
}

std::string step_name(const Json* value) {
  std::string text = value ? json_value_to_text(*value) : std::string();
  std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.empty()) return "?";
  std::size_t at = 0;
  for (std::size_t count = 0; at < trimmed.size() && count < kMaxNameCharacters; ++count)
    util::decode_utf8(trimmed, at);
  return std::string(trimmed.substr(0, at));
}

TraceStep step_from_object(const Json& object) {
  TraceStep step;
  step.name = step_name(first_key(object, {"name", "step"}));
  if (const Json* d = first_key(object, {"duration", "durationMs", "duration_ms"})) {
    double value = rpa_number_of(*d).value_or(0);
    step.duration = std::isfinite(value) && value > 0 ? value : 0;
  }
  if (auto it = object.find("status"); it != object.end()) {
    std::string status = json_value_to_text(*it);
    step.failed = status == "error" || status == "failed";
  }
  return step;
}

Trace trace_from_list(const Json& list) {
  if (list.size() > kMaxSteps) throw util::Error("单条轨迹超过 200 步");
  Trace trace;
  for (const Json& element : list) {
    if (element.is_string()) {
      TraceStep step;
      step.name = step_name(&element);
      trace.push_back(std::move(step));
    } else if (element.is_object()) {
      trace.push_back(step_from_object(element));
    } else {
      throw util::Error("步骤必须是文本或对象");
    }
  }
  return trace;
}

std::int64_t timestamp_of(const Json& event) {
  auto it = event.find("ts");
  if (it == event.end()) return 0;
  return rpa_truncate_to_int(rpa_number_of(*it).value_or(0));
}

std::vector<Trace> read_traces(const Json& list) {
  std::vector<Trace> traces;
  const Json& first = list[0];
  if (first.is_array()) {
    for (const Json& element : list) {
      if (!element.is_array()) throw util::Error("轨迹必须是列表");
      traces.push_back(trace_from_list(element));
    }
    return traces;
  }
  if (first.is_object() && first.contains("steps")) {
    for (const Json& element : list) {
      auto steps = element.is_object() ? element.find("steps") : element.end();
      if (!element.is_object() || steps == element.end() || !steps->is_array())
        throw util::Error("轨迹缺少 steps");
      traces.push_back(trace_from_list(*steps));
    }
    return traces;
  }
  std::vector<std::string> order;
  json::SeededStringMap<std::vector<std::pair<std::int64_t, TraceStep>>> groups;
  for (const Json& event : list) {
    if (!event.is_object()) throw util::Error("扁平轨迹必须是对象");
    const Json* id_value = first_key(event, {"traceId", "trace_id"});
    std::string id = id_value ? json_value_to_text(*id_value) : std::string();
    if (id.empty()) id = "default";
    auto [it, fresh] = groups.try_emplace(id);
    if (fresh) order.push_back(id);
    it->second.emplace_back(timestamp_of(event), step_from_object(event));
  }
  for (const std::string& id : order) {
    auto& events = groups[id];
    std::stable_sort(events.begin(), events.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (events.size() > kMaxSteps) throw util::Error("单条轨迹超过 200 步");
    Trace trace;
    for (auto& [ts, step] : events) trace.push_back(std::move(step));
    traces.push_back(std::move(trace));
  }
  return traces;
}

// Keys in order of first appearance with a tally each; ranked by a stable sort, highest first.
template <typename Value>
struct Tally {
  std::vector<std::string> order;
  json::SeededStringMap<Value> values;
  Value& at(const std::string& key) {
    auto [it, fresh] = values.try_emplace(key);
    if (fresh) order.push_back(key);
    return it->second;
  }
  template <typename Score>
  std::vector<std::string> ranked(Score score, std::size_t keep) const {
    std::vector<std::string> keys = order;
    std::stable_sort(keys.begin(), keys.end(), [&](const std::string& a, const std::string& b) {
      return score(values.at(a)) > score(values.at(b));
    });
    if (keys.size() > keep) keys.resize(keep);
    return keys;
  }
};

struct Variant {
  std::int64_t count = 0;
  std::vector<std::string> path;
};

struct Transition {
  std::int64_t count = 0;
  std::string from, to;
};

}  // namespace

Json rpa_trace_mine_node(RpaExecutionContext& context, const RpaNode& node) {
  Json data = rpa_raw_param(context, node, "data");
  Json list = Json::array();
  if (data.is_string()) data = text_to_json_value(data.get_ref<const std::string&>());
  if (data.is_array()) list = std::move(data);
  else if (!data.is_null()) throw util::Error("轨迹必须是列表");
  if (list.empty()) throw util::Error("没有可分析的轨迹");
  if (list.size() > kMaxTraces) throw util::Error("轨迹超过 5000 条");
  std::vector<Trace> traces = read_traces(list);

  Tally<Variant> variants;
  Tally<std::vector<double>> durations;
  Tally<Transition> transitions;
  Tally<std::int64_t> failures;
  std::int64_t step_total = 0;
  for (const Trace& trace : traces) {
    std::string key;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < trace.size(); ++i) {
      if (i > 0) key.push_back('\x01');
      key += trace[i].name;
      names.push_back(trace[i].name);
    }
    Variant& variant = variants.at(key);
    if (variant.count == 0) variant.path = names;
    ++variant.count;
    step_total += static_cast<std::int64_t>(trace.size());
    for (std::size_t i = 0; i < trace.size(); ++i) {
      durations.at(trace[i].name).push_back(trace[i].duration);
      if (trace[i].failed) ++failures.at(trace[i].name);
      if (i + 1 < trace.size()) {
        // The first name's length keeps the pair's key unambiguous.
        std::string pair = trace[i].name + '\x01' + std::to_string(trace[i].name.size()) + '\x01' +
                           trace[i + 1].name;
        Transition& t = transitions.at(pair);
        if (t.count == 0) {
          t.from = trace[i].name;
          t.to = trace[i + 1].name;
        }
        ++t.count;
      }
    }
  }

  Json out = Json::object();
  out["total"] = static_cast<std::int64_t>(traces.size());
  out["steps"] = step_total;
  Json variant_list = Json::array();
  for (const std::string& k : variants.ranked([](const Variant& v) { return v.count; }, 10)) {
    const Variant& v = variants.values.at(k);
    variant_list.push_back(Json{{"path", v.path}, {"count", v.count}});
  }
  out["variants"] = std::move(variant_list);
  Json transition_list = Json::array();
  for (const std::string& k : transitions.ranked([](const Transition& t) { return t.count; }, 20)) {
    const Transition& t = transitions.values.at(k);
    transition_list.push_back(Json{{"from", t.from}, {"to", t.to}, {"count", t.count}});
  }
  out["transitions"] = std::move(transition_list);
  auto average = [](const std::vector<double>& values) {
    double sum = 0;
    for (double v : values) sum += v;
    return std::round(sum / static_cast<double>(values.size()) * 10) / 10;
  };
  Json bottleneck_list = Json::array();
  for (const std::string& k : durations.ranked(average, 5))
    bottleneck_list.push_back(
        Json{{"step", k}, {"duration", rpa_json_number(average(durations.values.at(k)))}});
  out["bottlenecks"] = std::move(bottleneck_list);
  Json failure_list = Json::array();
  for (const std::string& k : failures.ranked([](std::int64_t n) { return n; }, 10))
    failure_list.push_back(Json{{"step", k}, {"count", failures.values.at(k)}});
  out["failures"] = std::move(failure_list);
  return out;
}

}  // namespace halcyra::rpa
