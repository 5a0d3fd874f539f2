#include "features/rpa/workflow.hpp"

#include <algorithm>
#include <system_error>

#include "app/app.hpp"
#include "app/log.hpp"
#include "app/setup.hpp"
#include "json/last_value_wins.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

namespace fs = std::filesystem;

namespace {

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Metadata that cannot be read counts as absent.
bool exists_no_throw(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

std::size_t rpa_char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) util::decode_utf8(text, pos);
  return count;
}

fs::path rpa_data_dirs(const app::App& app) {
  fs::path root = app.paths().data_dir() / "rpa";
  static constexpr std::pair<const char*, const char*> kFolders[] = {
      {"workflows", "无法创建工作流目录："},
      {"revisions", "无法创建工作流历史目录："},
      {"screenshots", "无法创建截图目录："},
      {"logs", "无法创建运行日志目录："},
      {"browser-profile", "无法创建浏览器配置目录："},
  };
  // Owner-only: workflows, their logs and screenshots show what the user automates.
  for (const auto& [name, text] : kFolders) {
    std::error_code ec;
    app::create_private_folder(root / name);
    fs::create_directories(root / name, ec);  // for the reason it could not be made
    if (ec) util::throw_os_error(ec, std::string(text));
  }
  return root;
}

void rpa_check_workflow_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 80 || !std::all_of(id.begin(), id.end(), is_id_char))
    throw util::Error("工作流 ID 不合法");
}

fs::path rpa_workflow_path(const app::App& app, std::string_view id) {
  rpa_check_workflow_id(id);
  return rpa_data_dirs(app) / "workflows" / (std::string(id) + ".json");
}

std::string read_rpa_text_file(const fs::path& path, std::string_view read_prefix) {
  std::string text;
  try {
    text = util::read_file(path);
  } catch (const util::Error& e) {
    throw util::Error(std::string(read_prefix) + e.what());
  }
  if (!util::is_valid_utf8(text))
    throw util::Error(std::string(read_prefix) + "stream did not contain valid UTF-8");
  return text;
}

RpaWorkflow parse_workflow_text(std::string_view text) {
  return json::decode_text<RpaWorkflow>(text);
}

RpaWorkflow rpa_load_workflow_file(const fs::path& path) {
  return decode_rpa_json<RpaWorkflow>(read_rpa_text_file(path, "无法读取工作流："), "工作流格式不正确：");
}

std::string workflow_file_text(const RpaWorkflow& workflow) {
  return json::dump_pretty(json::encode(workflow));
}

RpaWorkflow rpa_get_workflow(const app::App& app, std::string_view id) {
  fs::path path = rpa_workflow_path(app, id);
  if (!exists_no_throw(path)) throw util::Error("工作流不存在");
  return rpa_load_workflow_file(path);
}

std::vector<RpaWorkflowSummary> rpa_list_workflows(const app::App& app) {
  fs::path folder = rpa_data_dirs(app) / "workflows";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) util::throw_os_error(ec, "无法读取工作流目录：");
  std::vector<RpaWorkflowSummary> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) util::throw_os_error(ec, "无法读取工作流文件：");
    const fs::path& path = it->path();
    if (path.extension() != ".json" || path.stem().empty()) continue;
    // One file that cannot be read (cut short by a crash, edited by hand) is left out of the
    // list, not a reason to hide the others; opening it still says what is wrong.
    RpaWorkflow workflow;
    try {
      workflow = rpa_load_workflow_file(path);
    } catch (const util::Error& e) {
      app::log::warn("a workflow file is left out of the list: " + util::path_text(path) + ": " +
                     e.what());
      continue;
    }
    out.push_back({workflow.id, workflow.name, workflow.updatedAt, workflow.nodes.size(),
                   workflow.folder});
  }
  if (ec) util::throw_os_error(ec, "无法读取工作流文件：");
  // Byte order of the texts is a strict weak order, so a stable sort is sound here.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.updatedAt > b.updatedAt;
  });
  return out;
}

void rpa_delete_workflow(const app::App& app, std::string_view id) {
  fs::path path = rpa_workflow_path(app, id);
  if (exists_no_throw(path)) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) util::throw_os_error(ec, "工作流删除失败：");
  }
  fs::path revisions = rpa_data_dirs(app) / "revisions" / std::string(id);
  if (exists_no_throw(revisions)) {
    std::error_code ec;
    fs::remove_all(revisions, ec);
    if (ec) util::throw_os_error(ec, "删除工作流历史失败：");
  }
}

}  // namespace halcyra::rpa

namespace halcyra::json {

// A stored document is read with every member kept, so that its records can refuse a field
// given twice; a config's own keys are data, and read again as an argument's are.
rpa::JsonObject Decoder<rpa::JsonObject>::decode(const Json& value) {
  if (!value.is_object()) fail_invalid_type(value, "a map");
  return rpa::JsonObject{parse_last_value_wins(dump(value))};
}

}  // namespace halcyra::json
