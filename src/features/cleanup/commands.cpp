#include "features/cleanup/commands.hpp"

#include <chrono>
#include <set>

#include "app/app.hpp"
#include "app/blocking.hpp"
#include "app/errors.hpp"
#include "app/exit.hpp"
#include "app/out_of_memory.hpp"
#include "features/cleanup/classify.hpp"
#include "features/cleanup/export.hpp"
#include "features/cleanup/git_probe.hpp"
#include "features/cleanup/listing.hpp"
#include "features/cleanup/marks.hpp"
#include "features/cleanup/removal.hpp"
#include "features/cleanup/scan.hpp"
#include "features/cleanup/state.hpp"
#include "ipc/command_table.hpp"
#include "platform/process/child_process.hpp"
#include "platform/desktop/dialogs.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::cleanup {

namespace {

using ipc::Call;
using json::Json;

// Every command that reads the tree or walks the disk does it as blocking work; the
// state lock is held only while the tree and marks are read or changed, never across the
// guard's walks, a removal or a git run.

std::set<std::string> marked_paths(const CleanupState& state) {
  std::set<std::string> out;
  for (const auto& [key, mark] : state.marks) out.insert(key);
  return out;
}

const ScanTree& tree_or_fail(const CleanupState& state) {
  if (!state.tree) throw util::Error(kNoScanText);
  return *state.tree;
}

std::int64_t now_seconds() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return seconds > 0 ? seconds : 0;
}

Json cleanup_start_scan(Call& call, const ScanRequest& request) {
  return json::encode(start_scan(call.app, request));
}

Json cleanup_cancel_scan(Call& call) {
  auto state = CleanupRegistry::of(call.app).lock();
  if (state->cancel) state->cancel->store(true);
  return json::encode(state->status);
}

Json cleanup_status(Call& call) {
  return json::encode(CleanupRegistry::of(call.app).lock()->status);
}

Json cleanup_default_root(Call& call) {
  return Json(util::to_valid_utf8(CleanupRegistry::of(call.app).lock()->root));
}

Json cleanup_home_dir(Call&) { return Json(home_dir_or_fail()); }

Json cleanup_disk_root(Call&) { return Json(system_disk_root()); }

Json cleanup_volumes(Call& call) {
  return json::encode(app::run_blocking(call.app, [] { return list_volumes(); }));
}

// The dialog as blocking work; a dialog that cannot be shown rejects behind prefix.
std::optional<std::string> choose_on_pool(app::App& app, const platform::FileDialog& dialog,
                                          const std::string& prefix) {
  const std::string unavailable = prefix + "zenity was not found on PATH";
  const platform::DialogFailureTexts texts{unavailable, prefix};
  auto chosen = app::run_blocking(app, [&] { return platform::choose_files(dialog, texts); });
  if (chosen.empty()) return std::nullopt;
  return chosen.front();
}

Json cleanup_pick_directory(Call& call) {
  platform::FileDialog dialog;
  dialog.directory = true;
  auto chosen = choose_on_pool(call.app, dialog, "选择目录失败: ");
  return chosen ? Json(*chosen) : Json(nullptr);
}

Json cleanup_insights(Call& call) {
  auto& registry = CleanupRegistry::of(call.app);
  return json::encode(app::run_blocking(call.app, [&] {
    return registry.with_state(
        [&](CleanupState& state) { return collect_insights(tree_or_fail(state), now_seconds()); });
  }));
}

// "color" is accepted and changes nothing.
Json cleanup_list(Call& call, const std::string& folder, const std::string& needle,
                  std::optional<std::uint32_t> depth, std::optional<std::string> metric,
                  const std::optional<std::string>&, std::optional<bool> isolate) {
  std::string path = util::name_as_given(folder);
  TileOptions options;
  options.needle = needle;
  options.depth = depth.value_or(3);
  options.metric = metric.value_or("bytes");
  options.isolate = isolate.value_or(false);
  options.now = now_seconds();
  auto& registry = CleanupRegistry::of(call.app);
  return json::encode(app::run_blocking(call.app, [&] {
    return registry.with_state([&](CleanupState& state) {
      return build_folder_listing(tree_or_fail(state), path, options, marked_paths(state));
    });
  }));
}

Json cleanup_entry(Call& call, const std::string& given) {
  std::string path = util::name_as_given(given);
  auto& registry = CleanupRegistry::of(call.app);
  return json::encode(app::run_blocking(call.app, [&] {
    return registry.with_state([&](CleanupState& state) {
      return find_cleanup_entry(tree_or_fail(state), path, marked_paths(state));
    });
  }));
}

Json cleanup_siblings(Call& call, const std::string& given) {
  std::string path = util::name_as_given(given);
  auto& registry = CleanupRegistry::of(call.app);
  return json::encode(app::run_blocking(call.app, [&] {
    SiblingsPlan plan = registry.with_state([&](CleanupState& state) {
      return plan_siblings(tree_or_fail(state), path, marked_paths(state));
    });
    if (plan.entries) return std::move(*plan.entries);
    return list_disk_siblings(*plan.disk_folder);
  }));
}

Json cleanup_toggle_mark(Call& call, const std::string& given) {
  std::string path = util::name_as_given(given);
  auto& registry = CleanupRegistry::of(call.app);
  app::run_blocking(call.app, [&] {
    registry.with_state([&](CleanupState& state) { toggle_mark(state, path); });
  });
  return Json(nullptr);
}

Json cleanup_clear_marks(Call& call) {
  CleanupRegistry::of(call.app).lock()->marks.clear();
  return Json(nullptr);
}

struct PlanInput {
  std::string root;
  std::vector<MarkedEntry> marks;
};

PlanInput plan_input(CleanupRegistry& registry) {
  auto state = registry.lock();
  return {state->root, copy_marks(*state)};
}

Json cleanup_plan(Call& call) {
  auto& registry = CleanupRegistry::of(call.app);
  return json::encode(app::run_blocking(call.app, [&] {
    PlanInput input = plan_input(registry);
    return build_removal_plan(input.root, input.marks);
  }));
}

Json cleanup_space(Call& call) {
  auto& registry = CleanupRegistry::of(call.app);
  return json::encode(app::run_blocking(call.app, [&] {
    PlanInput input = plan_input(registry);
    VolumeSpace space = disk_free_space(input.root);
    return space_summary(space, build_removal_plan(input.root, input.marks));
  }));
}

Json cleanup_remove(Call& call, const std::string& mode_text, bool confirmed) {
  RemovalMode mode = parse_removal_mode(mode_text, confirmed);
  auto& registry = CleanupRegistry::of(call.app);
  return json::encode(app::run_blocking(call.app, [&] {
    PlanInput input = plan_input(registry);
    RemovalPlan plan = build_removal_plan(input.root, input.marks);
    RemovalResult result = remove_targets(input.root, plan, mode);
    auto state = registry.lock();
    for (const auto& path : result.removed) state->marks.erase(path);
    return result;
  }));
}

Json cleanup_git(Call& call, const std::string& given) {
  std::string path = util::name_as_given(given);
  return json::encode(app::run_blocking(call.app, [&] { return probe_git(path); }));
}

CleanupExport current_export(app::App& app) {
  return CleanupRegistry::of(app).with_state([](CleanupState& state) {
    std::vector<std::string> paths;
    for (const auto& [key, mark] : state.marks) paths.push_back(key);
    return export_marks(paths);
  });
}

Json cleanup_export(Call& call) { return json::encode(current_export(call.app)); }

Json cleanup_save_export(Call& call) {
  CleanupExport exported = current_export(call.app);
  platform::FileDialog dialog;
  dialog.title = "保存清理清单";
  dialog.default_path = "cleanup.txt";
  dialog.filters.push_back({"文本", {"txt"}});
  dialog.save = true;
  auto chosen = choose_on_pool(call.app, dialog, "保存清单失败: ");
  if (!chosen) return Json(nullptr);
  app::run_blocking(call.app, [&] {
    try {
      util::replace_file_atomically(*chosen, exported.list);
    } catch (const util::Error& e) {
      throw app::CommandError(std::string("写入清单失败: ") + e.what());
    }
  });
  return Json(nullptr);
}

Json cleanup_access(Call& call) {
  std::string root;
  if (auto state = CleanupRegistry::of(call.app).try_lock()) root = (**state).root;
  return json::encode(access_for_root(root));
}

Json cleanup_open_privacy(Call&) { throw app::CommandError("只有 macOS 需要完全磁盘访问"); }

Json cleanup_restart_admin(Call& call, const ScanRequest& request) {
  app::run_blocking(call.app, [&] { save_cleanup_resume(call.app.paths().data_dir(), request); });
  std::string program;
  try {
    program = platform::current_executable().string();
  } catch (const std::exception& e) {
    throw app::CommandError(std::string("找不到程序: ") + app::failure_text(e));
  }
  auto pkexec = platform::find_on_path("pkexec");
  if (!pkexec) throw app::CommandError("无法请求管理员权限: pkexec was not found on PATH");
  platform::ChildOptions options;
  options.argv = elevated_restart_argv(pkexec->string(), program, call.app.paths().data_dir());
  options.group = platform::ChildOptions::Group::NewSession;
  try {
    platform::spawn_detached(std::move(options));
  } catch (const std::exception& e) {
    throw app::CommandError(std::string("无法请求管理员权限: ") + app::failure_text(e));
  }
  // The elevated copy starts after a pause in which this one ends by its orderly exit.
  app::request_exit(call.app, 0);
  return Json(nullptr);
}

Json cleanup_take_resume(Call& call) {
  auto request = take_cleanup_resume(call.app.paths().data_dir());
  if (!request) return Json(nullptr);
  return json::encode(*request);
}

}  // namespace

// The desktop's elevation prompt (pkexec) starts the same program again after a pause in
// which this instance ends. pkexec resets the environment (HOME becomes root's), so the new
// instance is told the data folder, where it finds the scan to resume.
std::vector<std::string> elevated_restart_argv(const std::string& pkexec,
                                               const std::string& program,
                                               const std::filesystem::path& data_dir) {
  return {"/bin/sh", "-c", "sleep 0.9; exec \"$0\" \"$1\" --data-dir \"$2\"", pkexec, program,
          data_dir.string()};
}

void register_cleanup_commands(ipc::CommandTable& table) {
  table.bind("cleanup_start_scan", ipc::reads<ScanRequest>("request"), cleanup_start_scan);
  table.bind("cleanup_cancel_scan", ipc::reads<>(), cleanup_cancel_scan);
  table.bind("cleanup_status", ipc::reads<>(), cleanup_status);
  table.bind("cleanup_default_root", ipc::reads<>(), cleanup_default_root);
  table.bind("cleanup_home_dir", ipc::reads<>(), cleanup_home_dir);
  table.bind("cleanup_disk_root", ipc::reads<>(), cleanup_disk_root);
  table.bind("cleanup_volumes", ipc::reads<>(), cleanup_volumes);
  table.bind("cleanup_pick_directory", ipc::reads<>(), cleanup_pick_directory);
  table.bind("cleanup_insights", ipc::reads<>(), cleanup_insights);
  table.bind(
      "cleanup_list",
      ipc::reads<ipc::Path, std::string, std::optional<std::uint32_t>, std::optional<std::string>,
                 std::optional<std::string>, std::optional<bool>>("path", "needle", "depth",
                                                                  "metric", "color", "isolate"),
      cleanup_list);
  table.bind("cleanup_entry", ipc::reads<ipc::Path>("path"), cleanup_entry);
  table.bind("cleanup_siblings", ipc::reads<ipc::Path>("path"), cleanup_siblings);
  table.bind("cleanup_toggle_mark", ipc::reads<ipc::Path>("path"), cleanup_toggle_mark);
  table.bind("cleanup_clear_marks", ipc::reads<>(), cleanup_clear_marks);
  table.bind("cleanup_plan", ipc::reads<>(), cleanup_plan);
  table.bind("cleanup_space", ipc::reads<>(), cleanup_space);
  table.bind("cleanup_remove", ipc::reads<std::string, bool>("mode", "confirmed"), cleanup_remove);
  table.bind("cleanup_git", ipc::reads<ipc::Path>("path"), cleanup_git);
  table.bind("cleanup_export", ipc::reads<>(), cleanup_export);
  table.bind("cleanup_save_export", ipc::reads<>(), cleanup_save_export);
  table.bind("cleanup_access", ipc::reads<>(), cleanup_access);
  table.bind("cleanup_open_privacy", ipc::reads<>(), cleanup_open_privacy);
  table.bind("cleanup_restart_admin", ipc::reads<ScanRequest>("request"), cleanup_restart_admin);
  table.bind("cleanup_take_resume", ipc::reads<>(), cleanup_take_resume);
}

}  // namespace halcyra::cleanup
