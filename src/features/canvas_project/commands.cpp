#include "features/canvas_project/commands.hpp"

#include <optional>
#include <string>

#include "app/blocking.hpp"
#include "app/errors.hpp"
#include "features/canvas_project/canvas_json.hpp"
#include "features/canvas_project/canvas_store.hpp"
#include "features/project/folders.hpp"
#include "db/job.hpp"
#include "util/files.hpp"

namespace halcyra::canvas_project {

namespace {

using ipc::Call;
using json::Json;

Json not_found() {
  return Json{{"success", false}, {"error", kCanvasProjectMissing}};
}

Json create_canvas_project_command(Call& call, std::optional<std::string> project_id,
                                   std::string name, std::optional<std::string> data) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return Json{{"success", true}, {"id", create_canvas_project(c, project_id, name, data)}};
  });
}

Json get_canvas_projects(Call& call, std::optional<std::string> project_id) {
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return json::encode(canvas_projects(c, project_id)); });
}

std::optional<CanvasProject> load(Call& call, const std::string& id) {
  return db::run_database_job(call.app,
                              [=](db::Connection& c) { return load_canvas_project(c, id); });
}

Json get_canvas_project_detail(Call& call, std::string id) {
  std::optional<CanvasProject> project = load(call, id);
  if (!project) return not_found();
  return Json{{"success", true}, {"project", build_canvas_project_detail(std::move(*project))}};
}

Json update_canvas_project_command(Call& call, std::string id, std::optional<std::string> name,
                                   std::optional<std::string> data) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    update_canvas_project(c, id, name, data);
    return Json{{"success", true}};
  });
}

Json delete_canvas_project_command(Call& call, std::string id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    delete_canvas_project(c, id);
    return Json{{"success", true}};
  });
}

// The row is read before the dialog opens, and the database lock is not held while it is open.
Json export_canvas_project(Call& call, std::string id) {
  std::optional<CanvasProject> canvas = load(call, id);
  if (!canvas) return not_found();
  std::optional<std::string> path = project::pick_save_path(canvas->name + ".json");
  if (!path) return Json{{"success", false}, {"error", "用户取消导出"}};
  std::string text = json::dump_pretty(build_canvas_project_detail(std::move(*canvas)));
  // Made beside the chosen file and renamed over it: a failed write keeps what was there.
  std::optional<util::AtomicReplacement> file;
  try {
    file.emplace(*path);
  } catch (const util::FileError& e) {
    throw app::CommandError(std::string("创建导出文件失败: ") + e.what());
  }
  try {
    file->commit(text);
  } catch (const util::FileError& e) {
    throw app::CommandError(std::string("写入导出文件失败: ") + e.what());
  }
  return Json{{"success", true}, {"path", util::path_text(*path)}};
}

template <class Response, class Request, class Work>
Json extraction(Call& call, Request request, Work work) {
  Response response = app::run_blocking_or(
      call.app, [request = std::move(request), work] { return work(request); },
      [](const std::string& failure) {
        return Response{false, std::nullopt, failure};
      });
  return json::encode(response);
}

Json canvas_json_extract_paths(Call& call, CanvasJsonExtractPathsRequest request) {
  return extraction<CanvasJsonExtractPathsResponse>(call, std::move(request), extract_json_paths);
}

Json canvas_json_extract_selected(Call& call, CanvasJsonExtractSelectedRequest request) {
  return extraction<CanvasJsonExtractSelectedResponse>(call, std::move(request),
                                                       extract_selected_json);
}

}  // namespace

void register_canvas_project_commands(ipc::CommandTable& table) {
  table.bind("create_canvas_project",
             ipc::reads<std::optional<std::string>, std::string, std::optional<std::string>>(
                 "projectId", "name", "data"),
             create_canvas_project_command);
  table.bind("get_canvas_projects", ipc::reads<std::optional<std::string>>("projectId"),
             get_canvas_projects);
  table.bind("get_canvas_project_detail", ipc::reads<std::string>("id"), get_canvas_project_detail);
  table.bind("update_canvas_project",
             ipc::reads<std::string, std::optional<std::string>, std::optional<std::string>>(
                 "id", "name", "data"),
             update_canvas_project_command);
  table.bind("delete_canvas_project", ipc::reads<std::string>("id"), delete_canvas_project_command);
  table.bind("export_canvas_project", ipc::reads<std::string>("id"), export_canvas_project);
  table.bind("canvasJsonExtractPaths", ipc::reads<CanvasJsonExtractPathsRequest>("req"),
             canvas_json_extract_paths);
  table.bind("canvasJsonExtractSelected", ipc::reads<CanvasJsonExtractSelectedRequest>("req"),
             canvas_json_extract_selected);
}

}  // namespace halcyra::canvas_project
