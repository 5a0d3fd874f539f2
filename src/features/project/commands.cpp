#include "features/project/commands.hpp"

#include <optional>
#include <string>

#include "app/blocking.hpp"
#include "app/errors.hpp"
#include "features/project/folders.hpp"
#include "features/project/project_store.hpp"
#include "db/job.hpp"
#include "util/files.hpp"
#include "util/files_open.hpp"

namespace halcyra::project {

namespace {

using ipc::Call;
using json::Json;

constexpr const char* kEmptyFolderPath = "目录路径不能为空";

Json success() {
  return Json{{"success", true}};
}

// ---- projects ----

Json create_project_command(Call& call, CreateProjectParams params) {
  return db::run_database_job(call.app, [params = std::move(params)](db::Connection& c) {
    return json::encode(CreatedProjectReply{true, create_project(c, params)});
  });
}

Json get_all_projects(Call& call) {
  return db::run_database_job(call.app,
                              [](db::Connection& c) { return json::encode(all_projects(c)); });
}

Json get_project(Call& call, const std::string& project_id) {
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return json::encode(project_by_id(c, project_id)); });
}

Json get_project_by_path(Call& call, const std::string& project_path) {
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return json::encode(project_by_path(c, project_path)); });
}

Json update_project_command(Call& call, const std::string& project_id,
                            const std::optional<std::string>& project_name,
                            std::optional<bool> is_embedded) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    update_project(c, project_id, project_name, is_embedded);
    return success();
  });
}

Json delete_project_command(Call& call, const std::string& project_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    delete_project(c, project_id);
    return success();
  });
}

// ---- saved files ----

Json save(Call& call, const std::optional<std::string>& project_id, const std::string& file_path,
          const std::string& content) {
  // What is no regular file (a named pipe, a device) is refused before the database is
  // touched; the write under the lock refuses one put there since without waiting on it.
  try {
    util::refuse_special_file(file_path);
  } catch (const util::FileError& e) {
    throw app::AppError::io(e.what());
  }
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return Json{{"success", true}, {"file_id", save_file(c, project_id, file_path, content)}};
  });
}

Json save_file_command(Call& call, const std::optional<std::string>& project_id,
                       const std::string& file_path, const std::string& content) {
  return save(call, project_id, file_path, content);
}

// The same save as save_file under other argument names.
Json replace_file_content(Call& call, const std::string& file_path, const std::string& content,
                          const std::optional<std::string>& project_id) {
  return save(call, project_id, file_path, content);
}

Json get_file_by_path(Call& call, const std::string& file_path) {
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return json::encode(file_by_path(c, file_path)); });
}

Json get_project_files(Call& call, const std::string& project_id) {
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return json::encode(project_files(c, project_id)); });
}

Json search_files_by_name_command(Call& call, const std::string& text,
                                  const std::optional<std::string>& project_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(search_files_by_name(c, text, project_id));
  });
}

Json search_file_content_command(Call& call, const std::string& text,
                                 const std::optional<std::string>& project_id) {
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

Json create_folder_command(Call&, const std::string& dir_path) {
  if (dir_path.empty()) return Json{{"success", false}, {"message", kEmptyFolderPath}};
  try {
    create_folder(dir_path);
  } catch (const util::FileError& e) {
    throw app::CommandError(std::string("创建文件夹失败: ") + e.what());
  }
  return Json{{"success", true}, {"message", "成功创建目录: " + dir_path}};
}

Json refresh_folder(Call&, const std::string& dir_path) {
  if (dir_path.empty()) return Json{{"success", false}, {"message", kEmptyFolderPath}};
  return Json{{"success", true},
              {"message", "成功刷新目录: " + dir_path},
              {"files", json::encode(list_folder(dir_path))}};
}

}  // namespace

void register_project_commands(ipc::CommandTable& table) {
  table.bind("create_project", ipc::reads<CreateProjectParams>("params"), create_project_command);
  table.bind("get_all_projects", ipc::reads<>(), get_all_projects);
  table.bind("get_project", ipc::reads<std::string>("projectId"), get_project);
  table.bind("get_project_by_path", ipc::reads<ipc::Path>("projectPath"), get_project_by_path);
  table.bind("update_project",
             ipc::reads<std::string, std::optional<std::string>, std::optional<bool>>(
                 "projectId", "projectName", "isEmbedded"),
             update_project_command);
  table.bind("delete_project", ipc::reads<std::string>("projectId"), delete_project_command);
  table.bind("save_file",
             ipc::reads<std::optional<std::string>, ipc::Path, std::string>("projectId", "filePath",
                                                                            "fileContent"),
             save_file_command);
  table.bind("replace_file_content",
             ipc::reads<ipc::Path, std::string, std::optional<std::string>>(
                 "filePath", "newContent", "projectId"),
             replace_file_content);
  table.bind("get_file_by_path", ipc::reads<ipc::Path>("filePath"), get_file_by_path);
  table.bind("get_project_files", ipc::reads<std::string>("projectId"), get_project_files);
  table.bind("search_files_by_name",
             ipc::reads<ipc::Path, std::optional<std::string>>("filename", "projectId"),
             search_files_by_name_command);
  table.bind("search_file_content",
             ipc::reads<std::string, std::optional<std::string>>("filecontent", "projectId"),
             search_file_content_command);
  table.bind("open_folder", ipc::reads<>(), open_folder);
  table.bind("select_folder", ipc::reads<>(), select_folder);
  table.bind("select_file", ipc::reads<>(), select_file);
  table.bind("canvas_project_select_folder", ipc::reads<>(), canvas_project_select_folder);
  table.bind("create_folder", ipc::reads<ipc::Path>("dirPath"), create_folder_command);
  table.bind("refresh_folder", ipc::reads<ipc::Path>("dirPath"), refresh_folder);
}

}  // namespace halcyra::project
