#include "features/project/commands.hpp"

#include <optional>
#include <string>

#include "app/blocking.hpp"
#include "app/errors.hpp"
#include "features/project/folders.hpp"
#include "features/project/project_store.hpp"
#include "db/job.hpp"
#include "util/files.hpp"

namespace halcyra::project {

namespace {

using ipc::Call;
using json::Json;

constexpr const char* kEmptyFolderPath = "目录路径不能为空";

Json success() {
  return Json{{"success", true}};
}

// ---- projects ----

Json create_project_command(Call& call) {
  auto params = call.args.get<CreateProjectParams>("params");
  return db::run_database_job(call.app, [params = std::move(params)](db::Connection& c) {
    return json::encode(CreatedProjectReply{true, create_project(c, params)});
  });
}

Json get_all_projects(Call& call) {
  return db::run_database_job(call.app,
                              [](db::Connection& c) { return json::encode(all_projects(c)); });
}

Json get_project(Call& call) {
  auto project_id = call.args.get<std::string>("projectId");
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return json::encode(project_by_id(c, project_id)); });
}

Json get_project_by_path(Call& call) {
  auto project_path = call.args.get<std::string>("projectPath");
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return json::encode(project_by_path(c, project_path)); });
}

Json update_project_command(Call& call) {
  auto project_id = call.args.get<std::string>("projectId");
  auto project_name = call.args.get<std::optional<std::string>>("projectName");
  auto is_embedded = call.args.get<std::optional<bool>>("isEmbedded");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    update_project(c, project_id, project_name, is_embedded);
    return success();
  });
}

Json delete_project_command(Call& call) {
  auto project_id = call.args.get<std::string>("projectId");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    delete_project(c, project_id);
    return success();
  });
}

// ---- saved files ----

Json save(Call& call, const std::optional<std::string>& project_id, const std::string& file_path,
          const std::string& content) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return Json{{"success", true}, {"file_id", save_file(c, project_id, file_path, content)}};
  });
}

Json save_file_command(Call& call) {
  auto project_id = call.args.get<std::optional<std::string>>("projectId");
  auto file_path = call.args.get<std::string>("filePath");
  auto content = call.args.get<std::string>("fileContent");
  return save(call, project_id, file_path, content);
}

// The same save as save_file under other argument names.
Json replace_file_content(Call& call) {
  auto file_path = call.args.get<std::string>("filePath");
  auto content = call.args.get<std::string>("newContent");
  auto project_id = call.args.get<std::optional<std::string>>("projectId");
  return save(call, project_id, file_path, content);
}

Json get_file_by_path(Call& call) {
  auto file_path = call.args.get<std::string>("filePath");
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return json::encode(file_by_path(c, file_path)); });
}

Json get_project_files(Call& call) {
  auto project_id = call.args.get<std::string>("projectId");
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return json::encode(project_files(c, project_id)); });
}

Json search_files_by_name_command(Call& call) {
  auto text = call.args.get<std::string>("filename");
  auto project_id = call.args.get<std::optional<std::string>>("projectId");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(search_files_by_name(c, text, project_id));
  });
}

Json search_file_content_command(Call& call) {
  auto text = call.args.get<std::string>("filecontent");
  auto project_id = call.args.get<std::optional<std::string>>("projectId");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(search_file_content(c, text, project_id));
  });
}

// ---- folders ----

Json chosen_folder_reply(const std::optional<std::string>& path) {
  if (!path) return Json{{"success", false}, {"folderPath", nullptr}};
  std::string chosen = util::path_text(*path);
  return Json{
      {"success", true}, {"folderPath", chosen}, {"path", chosen}, {"name", display_name(chosen)}};
}

Json open_folder(Call& call) {
  // The dialog is closed before the database lock is taken.
  std::optional<std::string> path = app::run_blocking(call.app, [] { return pick_folder(); });
  if (path) {
    std::string chosen = util::path_text(*path);
    db::run_database_job(call.app, [chosen](db::Connection& c) {
      add_project_for_folder(c, chosen, display_name(chosen));
      return 0;
    });
  }
  return chosen_folder_reply(path);
}

Json select_folder(Call&) {
  return chosen_folder_reply(pick_folder());
}

Json select_file(Call&) {
  std::optional<std::string> path = pick_file();
  if (!path) return Json{{"success", false}, {"filePath", nullptr}};
  std::string chosen = util::path_text(*path);
  return Json{
      {"success", true}, {"filePath", chosen}, {"path", chosen}, {"name", display_name(chosen)}};
}

Json canvas_project_select_folder(Call&) {
  std::optional<std::string> path = pick_folder();
  if (!path) return Json{{"success", false}};
  return Json{{"success", true}, {"path", util::path_text(*path)}};
}

Json create_folder_command(Call& call) {
  auto dir_path = call.args.get<std::string>("dirPath");
  if (dir_path.empty()) return Json{{"success", false}, {"message", kEmptyFolderPath}};
  try {
    create_folder(dir_path);
  } catch (const util::FileError& e) {
    throw app::CommandError(std::string("创建文件夹失败: ") + e.what());
  }
  return Json{{"success", true}, {"message", "成功创建目录: " + dir_path}};
}

Json refresh_folder(Call& call) {
  auto dir_path = call.args.get<std::string>("dirPath");
  if (dir_path.empty()) return Json{{"success", false}, {"message", kEmptyFolderPath}};
  return Json{{"success", true},
              {"message", "成功刷新目录: " + dir_path},
              {"files", json::encode(list_folder(dir_path))}};
}

}  // namespace

void register_project_commands(ipc::CommandTable& table) {
  table.bind("create_project", create_project_command);
  table.bind("get_all_projects", get_all_projects);
  table.bind("get_project", get_project);
  table.bind("get_project_by_path", get_project_by_path);
  table.bind("update_project", update_project_command);
  table.bind("delete_project", delete_project_command);
  table.bind("save_file", save_file_command);
  table.bind("replace_file_content", replace_file_content);
  table.bind("get_file_by_path", get_file_by_path);
  table.bind("get_project_files", get_project_files);
  table.bind("search_files_by_name", search_files_by_name_command);
  table.bind("search_file_content", search_file_content_command);
  table.bind("open_folder", open_folder);
  table.bind("select_folder", select_folder);
  table.bind("select_file", select_file);
  table.bind("canvas_project_select_folder", canvas_project_select_folder);
  table.bind("create_folder", create_folder_command);
  table.bind("refresh_folder", refresh_folder);
}

}  // namespace halcyra::project
