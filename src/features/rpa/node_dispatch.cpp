// The node executor: control kinds refused, every action kind handed to the first family list
// that holds it. Built: the flow basics (here), HTTP (nodes_http), trigger arming
// (nodes_trigger), AI with text recognition (nodes_ai), the three browser families (web_*),
// variables (nodes_variables), text (nodes_text), dictionaries (nodes_dict), math
// (nodes_math), colours (nodes_color), encodings (nodes_encode), lists (nodes_list, nodes_trace),
// tables (nodes_table, nodes_table_range), CSV files and workbooks (nodes_excel, nodes_workbook),
// zip archives (nodes_archive), images (nodes_image), SQL and Redis (nodes_sql), MongoDB
// (nodes_mongo), scripts, external tools and reports (nodes_script, nodes_js), time
// (nodes_time), patterns (nodes_pattern), markup, URLs, slugs and similarity (nodes_markup),
// Markdown (nodes_markdown), dictionary transformations (nodes_dict_extra), extra math
// (nodes_math_extra), AES (nodes_aes), files (nodes_file), text encodings and Base64 files
// (nodes_textfile), comparisons (nodes_diff), media and QR (nodes_media), Word (nodes_word) and
// the workstation lock (nodes_system); the desktop and Android families come from the trigger
// area through RpaNodeFamilies (rpa_triggers/device_nodes); the other families, and kinds a family
// does not carry yet, answer that they are not built yet.
#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>

#include "features/rpa/conditions.hpp"
#include "features/rpa/execution_state.hpp"
#include "features/rpa/node_families.hpp"
#include "features/rpa/node_kinds.hpp"
#include "features/rpa/nodes_ai.hpp"
#include "features/rpa/nodes_aes.hpp"
#include "features/rpa/nodes_color.hpp"
#include "features/rpa/nodes_dict.hpp"
#include "features/rpa/nodes_dict_extra.hpp"
#include "features/rpa/nodes_diff.hpp"
#include "features/rpa/nodes_encode.hpp"
#include "features/rpa/nodes_file.hpp"
#include "features/rpa/nodes_http.hpp"
#include "features/rpa/nodes_math.hpp"
#include "features/rpa/nodes_media.hpp"
#include "features/rpa/nodes_math_extra.hpp"
#include "features/rpa/nodes_system.hpp"
#include "features/rpa/nodes_text.hpp"
#include "features/rpa/nodes_textfile.hpp"
#include "features/rpa/nodes_archive.hpp"
#include "features/rpa/nodes_excel.hpp"
#include "features/rpa/nodes_http.hpp"
#include "features/rpa/nodes_list.hpp"
#include "features/rpa/nodes_table.hpp"
#include "features/rpa/nodes_trigger.hpp"
#include "features/rpa/nodes_image.hpp"
#include "features/rpa/nodes_mongo.hpp"
#include "features/rpa/nodes_script.hpp"
#include "features/rpa/nodes_sql.hpp"
#include "features/rpa/nodes_variables.hpp"
#include "features/rpa/nodes_workbook.hpp"
#include "features/rpa/nodes_word.hpp"
#include "features/rpa/runner.hpp"
#include "features/rpa/web_nodes.hpp"
#include "util/checked.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

namespace {

constexpr std::array<std::string_view, 10> kControlKinds = {
    "end",       "loop",        "foreach",     "tryCatch",     "breakLoop",
    "whileLoop", "foreachDict", "runWorkflow", "stopWorkflow", "continueLoop"};

RpaNodeOutput run_wait(RpaExecutionContext& context, const RpaNode& node) {
  const auto ms = static_cast<std::uint64_t>(
      util::clamp_number(rpa_number_param(context, node, "waitMs", 1000), 0.0, 3600000.0));
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  bool stopped = never.wait_for(lock, context.node_stop_token(), std::chrono::milliseconds(ms),
                                [] { return false; }) ||
                 context.node_stop_token().stop_requested();
  if (stopped) throw util::Error(kRpaStopped);
  return RpaNodeOutput{"已等待 " + std::to_string(ms) + " 毫秒", std::nullopt, std::nullopt};
}

RpaNodeOutput run_log(RpaExecutionContext& context, const RpaNode& node) {
  std::string message = rpa_text_param(context, node, "message");
  try {
    rpa_emit_execution_event(context.app, context.execution_id, context.workflow_id, "log", node.id,
                             context.secrets->mask(message), std::nullopt, "running");
  } catch (const std::exception&) {
  }
  return RpaNodeOutput{std::move(message), std::nullopt, std::nullopt};
}

bool compare_params(RpaExecutionContext& context, const RpaNode& node) {
  json::Json left = rpa_raw_param(context, node, "left");
  std::string op = rpa_text_param(context, node, "operator");
  json::Json right = rpa_raw_param(context, node, "right");
  return rpa_compare_values(op, left, right);
}

RpaNodeOutput run_assert(RpaExecutionContext& context, const RpaNode& node) {
  if (compare_params(context, node)) return RpaNodeOutput{"断言通过", std::nullopt, std::nullopt};
  std::string message = rpa_text_param(context, node, "message");
  if (util::trim_unicode(message).empty()) throw util::Error("断言失败");
  throw util::Error(message);
}

RpaNodeOutput run_probability(RpaExecutionContext& context, const RpaNode& node) {
  double probability = rpa_number_param(context, node, "probability", 50);
  if (std::isnan(probability)) probability = 0;
  probability = std::clamp(probability, 0.0, 100.0);
  thread_local std::mt19937_64 generator{std::random_device{}()};
  double draw = std::uniform_real_distribution<double>(0.0, 100.0)(generator);
  bool hit = draw < probability;
  std::string shown = probability == std::floor(probability)
                          ? std::to_string(static_cast<std::int64_t>(probability))
                          : json::format_f64(probability);
  return rpa_node_output_with_branch(
      "概率 " + shown + "% ，本次" + (hit ? "命中" : "未命中"), hit);
}

RpaNodeOutput run_flow_basics(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  if (kind == "start") return RpaNodeOutput{"流程开始", std::nullopt, std::nullopt};
  if (kind == "wait") return run_wait(context, node);
  if (kind == "log") return run_log(context, node);
  if (kind == "assert") return run_assert(context, node);
  if (kind == "condition") {
    bool result = compare_params(context, node);
    return rpa_node_output_with_branch(std::string("条件结果：") + (result ? "是" : "否"), result);
  }
  return run_probability(context, node);
}

}  // namespace

RpaNodeOutput rpa_execute_node(RpaExecutionContext& context, const RpaNode& node) {
  if (std::find(kControlKinds.begin(), kControlKinds.end(), node.kind) != kControlKinds.end())
    throw util::Error("控制节点 " + node.kind + " 不能单独执行");
  auto list = node_kind_list_of(node.kind);
  if (!list) throw util::Error("不支持的节点类型：" + node.kind);
  switch (*list) {
    case 1:
      return run_flow_basics(context, node);
    case 2:
      return rpa_web_nodes(context, node);
    case 3:
      return rpa_web_extra_nodes(context, node);
    case 4:
      return rpa_web_page_nodes(context, node);
    case 6:
      return rpa_variable_nodes(context, node);
    case 7:
      return rpa_text_nodes(context, node);
    case 9:
      return rpa_dict_nodes(context, node);
    case 10:
      return rpa_dict_extra_nodes(context, node);
    case 12:
      return rpa_math_nodes(context, node);
    case 13:
      return rpa_math_extra_nodes(context, node);
    case 14:
      return rpa_color_nodes(context, node);
    case 15:
      return rpa_encode_nodes(context, node);
    case 16:
      return rpa_aes_nodes(context, node);
    case 18:
      return rpa_text_file_nodes(context, node);
    case 19:
      return rpa_diff_nodes(context, node);
    case 17:
      if (auto output = rpa_file_nodes(context, node)) return std::move(*output);
      break;
    case 8:
      if (auto output = rpa_list_nodes(context, node)) return std::move(*output);
      break;
    case 11:
      if (auto output = rpa_table_nodes(context, node)) return std::move(*output);
      break;
    case 20:
      if (auto output = rpa_excel_nodes(context, node)) return std::move(*output);
      break;
    case 21:
    case 22:
      if (auto output = rpa_sheet_nodes(context, node)) return std::move(*output);
      break;
    case 27:
    case 28:
      if (auto output = rpa_image_nodes(context, node)) return std::move(*output);
      break;
    case 23:
    case 34:
    case 39:
      if (auto output = rpa_script_nodes(context, node)) return std::move(*output);
      break;
    case 33:
      if (auto output = rpa_mongo_nodes(context, node)) return std::move(*output);
      break;
    case 32:
      if (auto output = rpa_sql_nodes(context, node)) return std::move(*output);
      break;
    case 26:
      if (auto output = rpa_archive_nodes(context, node)) return std::move(*output);
      break;
    case 29:
      return rpa_http_nodes(context, node);
    case 35:
      if (auto output = rpa_system_nodes(context, node)) return std::move(*output);
      break;
    case 37:
      return rpa_media_nodes(context, node);
    case 40:
      if (auto output = rpa_word_nodes(context, node)) return std::move(*output);
      break;
    case 41:
      return rpa_trigger_nodes(context, node);
    case 42:
      return rpa_ai_nodes(context, node);
    default:
      // The desktop (36) and Android (5) families, installed by the trigger area.
      if (auto family = RpaNodeFamilies::of(context.app).find(*list))
        if (auto output = family(context, node)) return std::move(*output);
      break;
  }
  std::string_view family = node_kind_lists()[static_cast<std::size_t>(*list - 1)].family;
  throw util::Error("节点类型 " + node.kind + " 所属的功能（" + std::string(family) +
                    "）在此版本中尚未提供");
}

}  // namespace halcyra::rpa
