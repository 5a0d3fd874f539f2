#include "features/agent_tools/workflow_files.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "app/out_of_memory.hpp"
#include "app/setup.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace halcyra::agent_tools {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::size_t kMaxNameChars = 80;

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) util::decode_utf8(text, pos);
  return count;
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) util::decode_utf8(text, pos);
  return std::string(text.substr(0, pos));
}

void validate_workflow_id(std::string_view id) {
  bool valid = id.size() >= 8 && id.size() <= 80 &&
               std::all_of(id.begin(), id.end(), [](char c) {
                 return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
               });
  if (!valid) throw util::Error("工作流 ID 不合法");
}

fs::path agent_workflows_dir(const fs::path& data_dir) {
  fs::path folder = data_dir / "agent-workflows";
  app::create_private_folder(folder);
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return folder;
  fs::create_directories(folder, ec);
  if (!ec && !fs::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) throw util::Error("无法创建工作流目录：" + util::os_error_text(ec));
  return folder;
}

fs::path workflow_file_path(const fs::path& data_dir, std::string_view id) {
  validate_workflow_id(id);
  return agent_workflows_dir(data_dir) / (std::string(id) + ".json");
}

AgentFlow parse_workflow_file(const fs::path& path) {
  std::string text;
  try {
    text = util::read_file(path);
  } catch (const util::Error& e) {
    throw util::Error(std::string("无法读取工作流：") + e.what());
  }
  if (!util::is_valid_utf8(text))
    throw util::Error("无法读取工作流：stream did not contain valid UTF-8");
  try {
    return json::decode_text<AgentFlow>(text);  // a key given twice is refused by the record
  } catch (const std::exception& e) {
    throw util::Error(std::string("工作流格式不正确：") + app::failure_text(e));
  }
}

AgentFlow workflow_file_read(const fs::path& data_dir, std::string_view id) {
  fs::path path = workflow_file_path(data_dir, id);
  if (!util::path_exists(path)) throw util::Error("工作流不存在");
  return parse_workflow_file(path);
}

std::vector<WorkflowSummary> workflow_file_read_all(const fs::path& data_dir) {
  fs::path folder = agent_workflows_dir(data_dir);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw util::Error("无法读取工作流目录：" + util::os_error_text(ec));
  std::vector<WorkflowSummary> list;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw util::Error("无法读取工作流文件：" + util::os_error_text(ec));
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    AgentFlow document = parse_workflow_file(path);
    list.push_back(WorkflowSummary{document.id, document.name, document.project_id,
                                   document.updated_at, document.nodes.size()});
  }
  if (ec) throw util::Error("无法读取工作流文件：" + util::os_error_text(ec));
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return a.updated_at > b.updated_at;
  });
  return list;
}

std::string workflow_json_pretty(const AgentFlow& document) {
  return json::dump_pretty(json::encode(document));
}

Json agent_flow_json(const AgentFlow& document) {
  return json::encode(document);
}

AgentFlow workflow_file_write(const fs::path& data_dir, AgentFlow document) {
  validate_workflow_id(document.id);
  document.name = std::string(util::trim_unicode(document.name));
  if (document.name.empty()) throw util::Error("工作流名称不能为空");
  if (char_count(document.name) > kMaxNameChars)
    throw util::Error("工作流名称不能超过 80 个字符");
  document.updated_at = util::format_rfc3339_utc_offset(std::chrono::system_clock::now());
  fs::path path = workflow_file_path(data_dir, document.id);
  std::string text;
  try {
    text = workflow_json_pretty(document);
  } catch (const std::exception& e) {
    throw util::Error(std::string("工作流无法序列化：") + app::failure_text(e));
  }
  // Written beside the target and renamed over it, so a failed write leaves the old file.
  try {
    util::replace_file_atomically(path, text);
  } catch (const util::Error& e) {
    throw util::Error(std::string("工作流保存失败：") + e.what());
  }
  return document;
}

}  // namespace halcyra::agent_tools
