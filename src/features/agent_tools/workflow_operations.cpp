#include "features/agent_tools/workflow_operations.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "app/app.hpp"
#include "features/agent_tools/workflow_files.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace halcyra::agent_tools::workflow_data {

struct ReadOneData {
  AgentFlow workflow;
};
struct ListItem {
  std::string id;
  std::string name;
  std::string project_id;
  std::size_t node_count = 0;
  std::string updated_at;
};
struct ListData {
  std::vector<ListItem> workflows;
};
struct CreateData {
  std::string workflow_id;
  std::string name;
  std::size_t node_count = 0;
};
struct EditData {
  std::string workflow_id;
  std::string name;
  std::string employee_name;
  std::string step_id;
  std::size_t node_count = 0;
};

}  // namespace halcyra::agent_tools::workflow_data

HALCYRA_RECORD(halcyra::agent_tools::workflow_data::ReadOneData, "ReadOneData",
               field("workflow", &T::workflow));
HALCYRA_RECORD(halcyra::agent_tools::workflow_data::ListItem, "ListItem", field("id", &T::id),
               field("name", &T::name), field("projectId", &T::project_id),
               field("nodeCount", &T::node_count), field("updatedAt", &T::updated_at));
HALCYRA_RECORD(halcyra::agent_tools::workflow_data::ListData, "ListData",
               field("workflows", &T::workflows));
HALCYRA_RECORD(halcyra::agent_tools::workflow_data::CreateData, "CreateData",
               field("workflowId", &T::workflow_id), field("name", &T::name),
               field("nodeCount", &T::node_count));
HALCYRA_RECORD(halcyra::agent_tools::workflow_data::EditData, "EditData",
               field("workflowId", &T::workflow_id), field("name", &T::name),
               field("employeeName", &T::employee_name), field("stepId", &T::step_id),
               field("nodeCount", &T::node_count));

namespace halcyra::agent_tools {

using app::MessageDataReply;
using namespace workflow_data;

namespace {

constexpr double kCardY = 96;
constexpr double kStartX = 48;
constexpr double kEndX = 360;
constexpr double kCardSpacing = 220;
constexpr std::size_t kMaxNameChars = 80;
constexpr std::size_t kMaxTools = 24;
constexpr std::size_t kMaxToolNameChars = 80;
constexpr std::size_t kMaxStepTitleChars = 80;
constexpr std::size_t kMaxStepDetailChars = 2000;

std::string trimmed(std::string_view text) {
  return std::string(util::trim_unicode(text));
}

bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = util::decode_utf8(text, pos);
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return true;
  }
  return false;
}

FlowNode new_flow_node(std::string id, std::string kind, std::string title, std::string badge,
                       std::string detail, double x) {
  FlowNode node;
  node.id = std::move(id);
  node.kind = std::move(kind);
  node.title = std::move(title);
  node.badge = std::move(badge);
  node.detail = std::move(detail);
  node.x = x;
  node.y = kCardY;
  return node;
}

// The name itself when the project does not use it, else the first free "name N", N = 2..99,
// the name cut so that the whole stays within 80 characters.
std::string unique_name(const std::string& name, const std::set<std::string>& taken) {
  if (!taken.count(name)) return name;
  for (int n = 2; n <= 99; ++n) {
    std::string suffix = " " + std::to_string(n);
    std::string candidate = first_chars(name, kMaxNameChars - suffix.size()) + suffix;
    if (!taken.count(candidate)) return candidate;
  }
  throw util::Error("同名工作流过多，请换一个名称");
}

void announce(app::App& app, const AgentFlow& stored) {
  app.emit("agent:workflow-changed", json::encode(WorkflowChangedPayload{stored.id}));
}

FlowNode* first_node(AgentFlow& flow, const auto& match) {
  auto it = std::find_if(flow.nodes.begin(), flow.nodes.end(), match);
  return it == flow.nodes.end() ? nullptr : &*it;
}

FlowEdge* first_edge(AgentFlow& flow, const auto& match) {
  auto it = std::find_if(flow.edges.begin(), flow.edges.end(), match);
  return it == flow.edges.end() ? nullptr : &*it;
}

FlowEdge new_edge(std::string source, std::string target) {
  return FlowEdge{util::new_uuid_v4(), std::move(source), std::move(target)};
}

void add_employee(AgentFlow& flow, const AgentEditWorkflowRequest& request) {
  std::string employee_id = trimmed(request.employee_id);
  std::string employee_name = trimmed(request.employee_name);
  if (employee_id.empty() || employee_name.empty()) throw util::Error("项目员工不能为空");
  if (first_node(flow, [&](const FlowNode& n) { return n.employee_id == employee_id; }))
    throw util::Error("这名项目员工已经在这条工作流里");
  FlowNode* end = first_node(flow, [](const FlowNode& n) { return n.kind == "end"; });
  if (!end) throw util::Error("工作流缺少结束节点");
  std::string end_id = end->id;
  FlowEdge* incoming = first_edge(flow, [&](const FlowEdge& e) { return e.target == end_id; });
  if (!incoming) throw util::Error("结束节点没有入边");
  double x = end->x;
  end->x += kCardSpacing;

  std::vector<std::string> tools;
  for (const auto& entry : request.tools) {
    if (tools.size() == kMaxTools) break;
    std::string name = trimmed(entry);
    if (name.empty()) continue;
    tools.push_back(first_chars(name, kMaxToolNameChars));
  }
  std::string detail;
  for (const auto& tool : tools) detail += (detail.empty() ? "" : "、") + tool;
  if (detail.empty()) detail = "这一步没有绑定工具";

  FlowNode node = new_flow_node(util::new_uuid_v4(), "employee", employee_name,
                                trimmed(request.agent_name), detail, x);
  node.employee_id = employee_id;
  node.agent_id = trimmed(request.agent_id);
  node.tools = std::move(tools);
  incoming->target = node.id;
  flow.edges.push_back(new_edge(node.id, end_id));
  flow.nodes.push_back(std::move(node));
}

void remove_employee(AgentFlow& flow, const AgentEditWorkflowRequest& request) {
  std::string step_id = trimmed(request.step_id);
  if (step_id.empty()) throw util::Error("步骤编号不能为空");
  FlowNode* node = first_node(flow, [&](const FlowNode& n) { return n.id == step_id; });
  if (!node) throw util::Error("步骤不存在");
  if (node->kind != "employee") throw util::Error("只能移除项目员工步骤");
  FlowEdge* incoming = first_edge(flow, [&](const FlowEdge& e) { return e.target == step_id; });
  if (!incoming) throw util::Error("项目员工步骤缺少入边");
  FlowEdge* outgoing = first_edge(flow, [&](const FlowEdge& e) { return e.source == step_id; });
  if (!outgoing) throw util::Error("项目员工步骤缺少出边");
  std::string from = incoming->source;
  std::string to = outgoing->target;
  double removed_x = node->x;
  std::erase_if(flow.nodes, [&](const FlowNode& n) { return n.id == step_id; });
  std::erase_if(flow.edges,
                [&](const FlowEdge& e) { return e.source == step_id || e.target == step_id; });
  flow.edges.push_back(new_edge(from, to));
  for (auto& n : flow.nodes)
    if (n.x > removed_x) n.x -= kCardSpacing;
}

void record_step(AgentFlow& flow, const AgentEditWorkflowRequest& request) {
  std::string kind = trimmed(request.step_kind);
  if (kind != "think" && kind != "meeting" && kind != "work_item")
    throw util::Error("步骤类型只能是 think、meeting 或 work_item");
  std::string title = first_chars(trimmed(request.title), kMaxStepTitleChars);
  if (title.empty()) throw util::Error("步骤标题不能为空");
  std::string detail = first_chars(trimmed(request.detail), kMaxStepDetailChars);
  std::string badge = first_chars(trimmed(request.badge), kMaxStepTitleChars);

  FlowNode* existing = first_node(flow, [&](const FlowNode& n) {
    return n.kind == kind && (kind != "work_item" || n.title == title);
  });
  if (existing) {
    existing->title = std::move(title);
    existing->detail = std::move(detail);
    existing->badge = std::move(badge);
    return;
  }
  FlowNode* anchor = nullptr;
  for (auto& n : flow.nodes)
    if ((n.kind == "end" || n.kind == "employee") && (!anchor || n.x < anchor->x)) anchor = &n;
  if (!anchor) throw util::Error("工作流缺少结束节点");
  std::string anchor_id = anchor->id;
  FlowEdge* incoming = first_edge(flow, [&](const FlowEdge& e) { return e.target == anchor_id; });
  if (!incoming) throw util::Error("步骤缺少入边");
  double x = anchor->x;
  for (auto& n : flow.nodes)
    if (n.x >= x) n.x += kCardSpacing;
  FlowNode node = new_flow_node(util::new_uuid_v4(), kind, std::move(title), std::move(badge),
                                std::move(detail), x);
  incoming->target = node.id;
  flow.edges.push_back(new_edge(node.id, anchor_id));
  flow.nodes.push_back(std::move(node));
}

void move_card(AgentFlow& flow, const AgentEditWorkflowRequest& request) {
  std::string step_id = trimmed(request.step_id);
  if (step_id.empty()) throw util::Error("步骤编号不能为空");
  FlowNode* node = first_node(flow, [&](const FlowNode& n) { return n.id == step_id; });
  if (!node) throw util::Error("步骤不存在");
  node->x = request.x;
  node->y = request.y;
}

}  // namespace

MessageDataReply agent_read_workflow(app::App& app, const AgentReadWorkflowRequest& request) {
  const auto& data_dir = app.paths().data_dir();
  std::string id = trimmed(request.workflow_id);
  try {
    if (!id.empty()) {
      AgentFlow flow = workflow_file_read(data_dir, id);
      std::string message = "已读取工作流「" + flow.name + "」";
      return MessageDataReply::ok(std::move(message), json::encode(ReadOneData{std::move(flow)}));
    }
    ListData data;
    for (auto& summary : workflow_file_read_all(data_dir))
      data.workflows.push_back(ListItem{std::move(summary.id), std::move(summary.name),
                                        std::move(summary.project_id), summary.node_count,
                                        std::move(summary.updated_at)});
    std::string message = "共 " + std::to_string(data.workflows.size()) + " 个工作流";
    return MessageDataReply::ok(std::move(message), json::encode(data));
  } catch (const util::Error& e) {
    return MessageDataReply::fail(e.what());
  }
}

MessageDataReply agent_create_workflow(app::App& app, const AgentCreateWorkflowRequest& request) {
  std::string name = trimmed(request.name);
  std::string project_id = trimmed(request.project_id);
  if (project_id.empty()) return MessageDataReply::fail("当前没有打开的项目，不能创建工作流");
  if (name.empty()) return MessageDataReply::fail("工作流名称不能为空");
  if (char_count(name) > kMaxNameChars || has_control_character(name))
    return MessageDataReply::fail("工作流名称不能超过 80 个字符，也不能包含控制字符");
  try {
    const auto& data_dir = app.paths().data_dir();
    std::set<std::string> taken;
    for (const auto& summary : workflow_file_read_all(data_dir))
      if (summary.project_id == project_id) taken.insert(summary.name);
    AgentFlow flow;
    flow.name = unique_name(name, taken);
    std::string start_id = util::new_uuid_v4();
    std::string end_id = util::new_uuid_v4();
    flow.id = util::new_uuid_v4();
    flow.project_id = project_id;
    flow.nodes.push_back(new_flow_node(start_id, "start", "开始", "入口", "流程从这里进入", kStartX));
    flow.nodes.push_back(new_flow_node(end_id, "end", "结束", "结束", "流程在这里停止", kEndX));
    flow.edges.push_back(new_edge(start_id, end_id));
    AgentFlow stored = workflow_file_write(data_dir, std::move(flow));
    announce(app, stored);
    std::string message = "已创建工作流「" + stored.name + "」";
    return MessageDataReply::ok(
        std::move(message), json::encode(CreateData{stored.id, stored.name, stored.nodes.size()}));
  } catch (const util::Error& e) {
    return MessageDataReply::fail(e.what());
  }
}

MessageDataReply agent_edit_workflow(app::App& app, const AgentEditWorkflowRequest& request) {
  try {
    const auto& data_dir = app.paths().data_dir();
    AgentFlow flow = workflow_file_read(data_dir, trimmed(request.workflow_id));
    std::string operation = trimmed(request.operation);
    if (operation == "add") add_employee(flow, request);
    else if (operation == "remove") remove_employee(flow, request);
    else if (operation == "record") record_step(flow, request);
    else if (operation == "move") move_card(flow, request);
    else throw util::Error("operation 只能是 add、remove、record 或 move");
    AgentFlow stored = workflow_file_write(data_dir, std::move(flow));
    announce(app, stored);
    std::string message = "已更新工作流「" + stored.name + "」";
    return MessageDataReply::ok(
        std::move(message), json::encode(EditData{stored.id, stored.name, request.employee_name,
                                                  request.step_id, stored.nodes.size()}));
  } catch (const util::Error& e) {
    return MessageDataReply::fail(e.what());
  }
}

}  // namespace halcyra::agent_tools
