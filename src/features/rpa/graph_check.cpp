#include "features/rpa/graph_check.hpp"

#include <functional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "features/rpa/node_kinds.hpp"
#include "json/seeded_map.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

namespace {

using json::Json;

std::string node_label(std::string_view id) { return "节点「" + std::string(id) + "」"; }

struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& p) const {
    return std::hash<std::string>()(p.first) * 31 + std::hash<std::string>()(p.second);
  }
};

// Variable names referred to in a text: "${" then a name up to "}" (or the end), cut before
// "." or "[", kept when it is an identifier.
void collect_text_references(std::string_view text, std::vector<std::string>& out) {
  std::size_t pos = 0;
  while (true) {
    std::size_t open = text.find("${", pos);
    if (open == std::string_view::npos) return;
    std::size_t start = open + 2;
    std::size_t close = text.find('}', start);
    std::string_view name = text.substr(
        start, close == std::string_view::npos ? std::string_view::npos : close - start);
    name = name.substr(0, name.find_first_of(".["));
    if (rpa_is_identifier(name)) out.emplace_back(name);
    if (close == std::string_view::npos) return;
    pos = close + 1;
  }
}

void collect_references(const Json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    collect_text_references(value.get_ref<const std::string&>(), out);
  } else if (value.is_array() || value.is_object()) {
    for (const auto& element : value) collect_references(element, out);
  }
}

std::optional<std::string> variable_named_by(const RpaNode& node, std::string_view key) {
  const Json* value = json::find_member(node.config.value, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view name = util::trim_unicode(value->get_ref<const std::string&>());
  if (!rpa_is_identifier(name)) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> output_variable(const RpaNode& node) {
  return variable_named_by(node, "outputVariable");
}

// The variables a loop or try/catch node writes before its branches run, so the nodes after
// it may use them.
std::vector<std::string> control_variables(const RpaNode& node) {
  static constexpr std::string_view kKeys[] = {"itemVariable", "indexVariable", "keyVariable",
                                                "valueVariable", "errorVariable"};
  std::vector<std::string> out;
  if (!is_loop_kind(node.kind) && node.kind != "tryCatch") return out;
  for (std::string_view key : kKeys)
    if (auto name = variable_named_by(node, key)) out.push_back(*name);
  return out;
}

class Checker {
 public:
  explicit Checker(const RpaWorkflow& workflow) : wf_(workflow) {}

  std::optional<std::string> run() {
    if (wf_.nodes.size() > 200) return "工作流节点数量超过上限";
    for (const auto& variable : wf_.variables)
      if (!rpa_is_identifier(util::trim_unicode(variable.name)))
        return "初始变量名「" + variable.name + "」不合法";
    if (auto failure = check_nodes()) return failure;
    if (auto failure = check_edges()) return failure;
    if (auto failure = check_reachability()) return failure;
    if (auto failure = check_exits()) return failure;
    if (auto failure = check_cycles()) return failure;
    if (auto failure = check_variables()) return failure;
    return check_plain_secrets();
  }

 private:
  std::optional<std::string> check_nodes() {
    std::size_t starts = 0;
    for (std::size_t i = 0; i < wf_.nodes.size(); ++i) {
      const RpaNode& node = wf_.nodes[i];
      if (util::trim_unicode(node.id).empty() || index_.count(node.id))
        return "工作流包含空的或重复的节点 ID";
      FlowKind kind = node_flow_kind(node.kind);
      if (kind == FlowKind::kUnsupported) return "不支持的节点类型：" + node.kind;
      if (node.kind == "start") {
        ++starts;
        start_ = i;
      }
      index_.emplace(node.id, i);
      kinds_.push_back(kind);
    }
    if (starts != 1) return "流程必须且只能包含一个开始节点";
    return std::nullopt;
  }

  std::optional<std::string> check_edges() {
    outgoing_.assign(wf_.nodes.size(), {});
    predecessors_.assign(wf_.nodes.size(), {});
    for (const RpaEdge& edge : wf_.edges) {
      if (edge.source == edge.target) return node_label(edge.source) + "不能连接到自身";
      auto source = index_.find(edge.source);
      if (source == index_.end()) return "存在来源节点不存在的连线";
      auto target = index_.find(edge.target);
      if (target == index_.end()) return "存在指向不存在节点的连线";
      FlowKind kind = kinds_[source->second];
      std::string exit;
      if (kind == FlowKind::kTerminal) return node_label(edge.source) + "不能有输出连线";
      if (kind != FlowKind::kPlain) {
        bool known = false;
        for (std::string_view name : flow_kind_exits(kind))
          if (edge.sourceHandle && *edge.sourceHandle == name) known = true;
        if (!known) return node_label(edge.source) + "的连线出口不正确";
        exit = *edge.sourceHandle;
      }
      if (!used_exits_.emplace(edge.source, exit).second)
        return node_label(edge.source) + "的同一个出口只能连接一条线";
      outgoing_[source->second].push_back(target->second);
      predecessors_[target->second].push_back(source->second);
    }
    return std::nullopt;
  }

  std::optional<std::string> check_reachability() {
    reached_.assign(wf_.nodes.size(), false);
    reached_[start_] = true;
    std::vector<std::size_t> stack{start_};
    while (!stack.empty()) {
      std::size_t node = stack.back();
      stack.pop_back();
      for (std::size_t target : outgoing_[node]) {
        if (reached_[target]) continue;
        reached_[target] = true;
        stack.push_back(target);
      }
    }
    std::string unreached;
    for (std::size_t i = 0; i < wf_.nodes.size(); ++i) {
      if (reached_[i]) continue;
      if (!unreached.empty()) unreached += "、";
      unreached += wf_.nodes[i].id;
    }
    if (!unreached.empty()) return "存在从开始节点无法到达的节点：" + unreached;
    bool ends = false;
    for (std::size_t i = 0; i < wf_.nodes.size(); ++i)
      if (reached_[i] && (wf_.nodes[i].kind == "end" || wf_.nodes[i].kind == "stopWorkflow"))
        ends = true;
    if (!ends) return "流程必须存在从开始节点可到达的结束或终止节点";
    return std::nullopt;
  }

  std::optional<std::string> check_exits() {
    for (std::size_t i = 0; i < wf_.nodes.size(); ++i) {
      if (!reached_[i]) continue;
      for (std::string_view exit : flow_kind_exits(kinds_[i]))
        if (!used_exits_.count({wf_.nodes[i].id, std::string(exit)}))
          return node_label(wf_.nodes[i].id) + "缺少出口「" + std::string(exit) + "」";
    }
    return std::nullopt;
  }

  // Depth-first search with an explicit stack; an edge back onto the current path must
  // close a stretch holding a loop node.
  std::optional<std::string> check_cycles() {
    enum Mark { kUnvisited, kOnPath, kDone };
    std::vector<Mark> marks(wf_.nodes.size(), kUnvisited);
    std::vector<std::size_t> path;
    std::vector<std::size_t> path_position(wf_.nodes.size(), 0);
    struct Frame {
      std::size_t node;
      std::size_t next;
    };
    for (std::size_t root = 0; root < wf_.nodes.size(); ++root) {
      if (marks[root] != kUnvisited) continue;
      std::vector<Frame> frames{{root, 0}};
      marks[root] = kOnPath;
      path_position[root] = path.size();
      path.push_back(root);
      while (!frames.empty()) {
        Frame& frame = frames.back();
        if (frame.next == outgoing_[frame.node].size()) {
          marks[frame.node] = kDone;
          path.pop_back();
          frames.pop_back();
          continue;
        }
        std::size_t successor = outgoing_[frame.node][frame.next++];
        if (marks[successor] == kOnPath) {
          bool controlled = false;
          for (std::size_t k = path_position[successor]; k < path.size(); ++k)
            if (is_loop_kind(wf_.nodes[path[k]].kind)) controlled = true;
          if (!controlled) return "流程存在不受循环节点控制的环，请改用循环节点或断开回边";
        } else if (marks[successor] == kUnvisited) {
          marks[successor] = kOnPath;
          path_position[successor] = path.size();
          path.push_back(successor);
          frames.push_back({successor, 0});
        }
      }
    }
    return std::nullopt;
  }

  using NameSet = std::set<std::string>;

  NameSet available(std::size_t node) {
    if (auto it = cache_.find(node); it != cache_.end()) return it->second;
    if (in_progress_.count(node)) return initial_;
    in_progress_.insert(node);
    NameSet names = node == start_ ? initial_ : NameSet{};
    for (std::size_t predecessor : predecessors_[node]) {
      NameSet from = available(predecessor);
      names.insert(from.begin(), from.end());
      if (auto output = output_variable(wf_.nodes[predecessor])) names.insert(*output);
      for (auto& name : control_variables(wf_.nodes[predecessor])) names.insert(std::move(name));
    }
    in_progress_.erase(node);
    return cache_.emplace(node, std::move(names)).first->second;
  }

  std::optional<std::string> check_variables() {
    for (const auto& variable : wf_.variables)
      initial_.insert(std::string(util::trim_unicode(variable.name)));
    for (std::size_t i = 0; i < wf_.nodes.size(); ++i) {
      if (!reached_[i]) continue;
      std::vector<std::string> references;
      collect_references(wf_.nodes[i].config.value, references);
      if (references.empty()) continue;
      NameSet names = available(i);
      for (const auto& name : references)
        if (!names.count(name))
          return node_label(wf_.nodes[i].id) + "使用了尚未赋值的变量 ${" + name + "}";
    }
    return std::nullopt;
  }

  std::optional<std::string> check_plain_secrets() {
    static constexpr std::string_view kKeys[] = {"password", "token",      "botToken", "sendKey",
                                                 "connection", "appToken", "userKey"};
    for (const RpaNode& node : wf_.nodes) {
      for (std::string_view key : kKeys) {
        const Json* value = json::find_member(node.config.value, key);
        if (value == nullptr || !value->is_string()) continue;
        const std::string& text = value->get_ref<const std::string&>();
        std::string_view trimmed = util::trim_unicode(text);
        // Plain text before a credential would be saved with it: a credential passes only as
        // the whole start of the field (a connection address takes its password from a variable).
        if (trimmed.empty() || text.find("${") != std::string::npos ||
            trimmed.starts_with("{{credential:"))
          continue;
        return node_label(node.id) + "的字段「" + std::string(key) +
               "」不能保存明文，请改为凭据或变量引用";
      }
    }
    return std::nullopt;
  }

  const RpaWorkflow& wf_;
  json::SeededStringMap<std::size_t> index_;
  std::vector<FlowKind> kinds_;
  std::size_t start_ = 0;
  std::unordered_set<std::pair<std::string, std::string>, PairHash> used_exits_;
  std::vector<std::vector<std::size_t>> outgoing_;
  std::vector<std::vector<std::size_t>> predecessors_;
  std::vector<bool> reached_;
  NameSet initial_;
  std::unordered_map<std::size_t, NameSet> cache_;
  std::unordered_set<std::size_t> in_progress_;
};

}  // namespace

std::optional<std::string> rpa_check_workflow(const RpaWorkflow& workflow) {
  return Checker(workflow).run();
}

}  // namespace halcyra::rpa
