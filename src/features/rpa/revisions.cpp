#include "features/rpa/revisions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <system_error>

#include "app/app.hpp"
#include "app/setup.hpp"
#include "features/rpa/graph_check.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace halcyra::rpa {

namespace fs = std::filesystem;
using json::Json;

namespace {

// A copy that keeps the source's modification time, so a revision shows when its version was
// saved. It appears whole or not at all: a full disk leaves no empty or cut revision.
void copy_keeping_time(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  try {
    util::replace_file_atomically(to, util::read_file(from), true);
  } catch (const util::FileError& e) {
    ec = std::error_code(e.error_number(), std::generic_category());
  }
  if (!ec) {
    auto time = fs::last_write_time(from, ec);
    if (!ec) fs::last_write_time(to, time, ec);
  }
  if (ec) util::throw_os_error(ec, "创建工作流历史版本失败：");
}

std::optional<std::string> modified_at(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  std::int64_t nanos = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                       info.st_mtim.tv_nsec;
  return util::format_rfc3339_utc_offset(nanos);
}

}  // namespace

fs::path rpa_revisions_dir(const app::App& app, std::string_view workflow_id) {
  rpa_check_workflow_id(workflow_id);
  return rpa_data_dirs(app) / "revisions" / std::string(workflow_id);
}

void rpa_check_revision_id(std::string_view revision_id) {
  bool valid = !revision_id.empty() && revision_id.size() <= 100 &&
               std::all_of(revision_id.begin(), revision_id.end(), [](char c) {
                 return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-';
               });
  if (!valid) throw util::Error("工作流历史版本编号不合法");
}

std::string new_revision_id(std::chrono::system_clock::time_point now) {
  // Revisions are listed in the order of their ids, so each id's millisecond is past the one
  // before it: saves within one millisecond (a script saving twice) keep their order. One
  // process writes a data folder, so the last one handed out is this process's.
  static std::atomic<std::int64_t> last_millis{0};
  std::int64_t millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  for (std::int64_t before = last_millis.load();;) {
    const std::int64_t next = std::max(millis, before + 1);
    if (last_millis.compare_exchange_weak(before, next)) {
      millis = next;
      break;
    }
  }
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &utc);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, "%03d", static_cast<int>(millis % 1000));
  return std::string(stamp) + fraction + "-" + util::new_uuid_v4();
}

RpaWorkflow rpa_write_workflow_file(const app::App& app, RpaWorkflow workflow) {
  rpa_check_workflow_id(workflow.id);
  std::string name(util::trim_unicode(workflow.name));
  if (name.empty()) throw util::Error("工作流名称不能为空");
  if (rpa_char_count(name) > 80) throw util::Error("工作流名称不能超过 80 个字符");
  if (workflow.nodes.empty()) throw util::Error("工作流至少需要一个节点");
  if (workflow.nodes.size() > 200 || workflow.edges.size() > 400)
    throw util::Error("工作流节点或连线数量超过上限");
  std::string folder(util::trim_unicode(workflow.folder));
  if (rpa_char_count(folder) > 40) throw util::Error("流程文件夹不能超过 40 个字符");
  workflow.name = std::move(name);
  workflow.folder = std::move(folder);
  auto now = std::chrono::system_clock::now();
  workflow.updatedAt = util::format_rfc3339_utc_offset(now);

  fs::path path = rpa_workflow_path(app, workflow.id);
  std::error_code ec;
  if (fs::exists(path, ec)) {
    fs::path revisions = rpa_revisions_dir(app, workflow.id);
    app::create_private_folder(revisions);
    fs::create_directories(revisions, ec);
    if (ec) util::throw_os_error(ec, "无法创建工作流历史目录：");
    copy_keeping_time(path, revisions / (new_revision_id(now) + ".json"));
  }
  // Written beside the file and renamed over it, so a run that loads the workflow meanwhile
  // sees the old or the new document, never half of one.
  try {
    util::replace_file_atomically(path, workflow_file_text(workflow), true);
  } catch (const util::Error& e) {
    throw util::Error(std::string("工作流保存失败：") + e.what());
  }
  return workflow;
}

RpaWorkflow rpa_save_workflow(const app::App& app, RpaWorkflow workflow) {
  if (auto failure = rpa_check_workflow(workflow)) throw util::Error(*failure);
  return rpa_write_workflow_file(app, std::move(workflow));
}

RpaWorkflow rpa_duplicate_workflow(const app::App& app, std::string_view id) {
  RpaWorkflow workflow = rpa_get_workflow(app, id);
  workflow.id = util::new_uuid_v4();
  workflow.name += " - 副本";
  return rpa_write_workflow_file(app, std::move(workflow));
}

RpaWorkflow rpa_read_workflow_revision(const app::App& app, std::string_view workflow_id,
                                       std::string_view revision_id) {
  rpa_check_revision_id(revision_id);
  fs::path path = rpa_revisions_dir(app, workflow_id) / (std::string(revision_id) + ".json");
  std::error_code ec;
  if (!fs::exists(path, ec)) throw util::Error("工作流历史版本不存在");
  RpaWorkflow workflow = rpa_load_workflow_file(path);
  workflow.id = std::string(workflow_id);
  return workflow;
}

RpaWorkflow rpa_restore_workflow_revision(const app::App& app, std::string_view workflow_id,
                                          std::string_view revision_id) {
  return rpa_write_workflow_file(app, rpa_read_workflow_revision(app, workflow_id, revision_id));
}

std::vector<RpaWorkflowRevisionInfo> rpa_list_workflow_revisions(const app::App& app,
                                                                 std::string_view workflow_id) {
  fs::path folder = rpa_revisions_dir(app, workflow_id);
  std::error_code ec;
  if (!fs::exists(folder, ec)) return {};
  fs::directory_iterator it(folder, ec);
  if (ec) util::throw_os_error(ec, "无法读取工作流历史目录：");
  std::vector<RpaWorkflowRevisionInfo> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) util::throw_os_error(ec, "无法读取工作流历史文件：");
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    std::string stem = path.stem().string();
    if (stem.empty() || !util::is_valid_utf8(stem)) throw util::Error("工作流历史文件名无效");
    out.push_back({stem, modified_at(path).value_or("未知时间")});
  }
  if (ec) util::throw_os_error(ec, "无法读取工作流历史文件：");
  // File names in one folder are distinct, so byte order is a strict total order here.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id > b.id; });
  return out;
}

bool json_equal_unordered(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const Json* other = json::find_member(b, it.key());
      if (other == nullptr || !json_equal_unordered(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal_unordered(a[i], b[i])) return false;
    return true;
  }
  // Integers and floating-point numbers stay apart (1 differs from 1.0), as their texts do.
  if (a.is_number() && b.is_number()) return json::dump(a) == json::dump(b);
  return a == b;
}

std::vector<RpaNodeChange> rpa_diff_workflow_revisions(const app::App& app,
                                                       std::string_view workflow_id,
                                                       std::string_view left_id,
                                                       std::string_view right_id) {
  RpaWorkflow left = rpa_read_workflow_revision(app, workflow_id, left_id);
  RpaWorkflow right = rpa_read_workflow_revision(app, workflow_id, right_id);
  auto find = [](const RpaWorkflow& wf, const std::string& id) -> const RpaNode* {
    for (const RpaNode& node : wf.nodes)
      if (node.id == id) return &node;
    return nullptr;
  };
  std::vector<RpaNodeChange> changes;
  for (const RpaNode& node : right.nodes) {
    const RpaNode* before = find(left, node.id);
    if (before == nullptr) {
      changes.push_back({"added", node.id, node.kind});
    } else if (before->kind != node.kind || before->disabled != node.disabled ||
               !json_equal_unordered(before->config.value, node.config.value)) {
      changes.push_back({"changed", node.id, before->kind + " → " + node.kind});
    }
  }
  for (const RpaNode& node : left.nodes)
    if (find(right, node.id) == nullptr) changes.push_back({"removed", node.id, node.kind});
  return changes;
}

}  // namespace halcyra::rpa
