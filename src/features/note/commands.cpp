#include "features/note/commands.hpp"

#include <optional>
#include <string>

#include "app/blocking.hpp"
#include "db/job.hpp"
#include "features/note/notes.hpp"
#include "features/project/folders.hpp"
#include "ipc/command_table.hpp"
#include "util/files.hpp"

namespace halcyra::note {

namespace {

using ipc::Call;
using json::Json;
using OptText = std::optional<std::string>;

Json not_found() {
  return Json{{"success", false}, {"message", kNoteNotFound}};
}

Json get_notes(Call& call, const OptText& project_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return Json{{"success", true}, {"data", json::encode(list_notes(c, project_id))}};
  });
}

Json create_note_command(Call& call, const OptText& project_id, const std::string& title,
                         const OptText& content) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return Json{{"success", true}, {"note_id", create_note(c, project_id, title, content)}};
  });
}

Json get_note_by_id(Call& call, const std::string& note_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    auto found = note_by_id(c, note_id);
    if (!found) return not_found();
    return Json{{"success", true}, {"data", json::encode(*found)}};
  });
}

Json update_note_command(Call& call, const std::string& note_id, const OptText& title,
                         const OptText& content) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    update_note(c, note_id, title, content);
    return Json{{"success", true}};
  });
}

Json rename_note_command(Call& call, const std::string& note_id, const std::string& new_name) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    auto renamed = rename_note(c, note_id, new_name);
    if (!renamed) return not_found();
    return Json{{"success", true}, {"data", json::encode(*renamed)}};
  });
}

Json delete_note_command(Call& call, const std::string& note_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    delete_note(c, note_id);
    return Json{{"success", true}};
  });
}

Json notes_open_folder(Call& call) {
  // The picker waits for the user, so it is shown as blocking work.
  OptText chosen = app::run_blocking(call.app, [] { return project::choose_folder(); });
  if (!chosen) return Json{{"success", false}, {"message", "用户取消选择"}};
  std::string path = *chosen;
  std::string name = util::last_component(path);
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return register_note_folder(c, path, name); });
}

Json validate_note_path_command(Call&, const std::string& path) {
  return validate_note_path(path);
}

}  // namespace

void register_note_commands(ipc::CommandTable& table) {
  table.bind("get_notes", ipc::reads<OptText>("projectId"), get_notes);
  table.bind("create_note",
             ipc::reads<OptText, std::string, OptText>("projectId", "title", "content"),
             create_note_command);
  table.bind("get_note_by_id", ipc::reads<std::string>("noteId"), get_note_by_id);
  table.bind("update_note", ipc::reads<std::string, OptText, OptText>("noteId", "title", "content"),
             update_note_command);
  table.bind("rename_note", ipc::reads<std::string, ipc::Path>("noteId", "newName"),
             rename_note_command);
  table.bind("delete_note", ipc::reads<std::string>("noteId"), delete_note_command);
  table.bind("notes_open_folder", ipc::reads<>(), notes_open_folder);
  table.bind("validate_note_path", ipc::reads<ipc::Path>("notePath"), validate_note_path_command);
}

}  // namespace halcyra::note
