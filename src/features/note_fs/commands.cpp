#include "features/note_fs/commands.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "app/blocking.hpp"
#include "app/log.hpp"
#include "features/note_fs/ops.hpp"
#include "features/note_fs/watcher.hpp"
#include "ipc/command_table.hpp"

namespace halcyra::note_fs {

namespace {

using ipc::Call;
using json::Json;

// Runs an operation as blocking work; a failed task answers the failed record of its kind.
template <class R, class Work>
Json run_op(Call& call, Work work) {
  return json::encode(app::run_blocking_or(call.app, std::move(work), failed<R>));
}

Json read_content(Call& call) {
  auto path = call.args.get<std::string>("filePath");
  return run_op<NoteFileContentResult>(call, [=] { return read_note_content(path); });
}

Json write_content(Call& call) {
  auto [path, content] = call.args.read<std::string, std::string>("filePath", "content");
  return run_op<NoteFileResult>(call, [=] { return write_note_content(path, content); });
}

Json append_content(Call& call) {
  auto [path, content] = call.args.read<std::string, std::string>("filePath", "content");
  return run_op<NoteFileResult>(call, [=] { return append_note_content(path, content); });
}

Json file_exists(Call& call) {
  auto path = call.args.get<std::string>("filePath");
  return Json(app::run_blocking_or(
      call.app, [=] { return note_file_exists(path); }, [](const std::string&) { return false; }));
}

Json rename_file(Call& call) {
  auto [old_path, new_path] = call.args.read<std::string, std::string>("oldPath", "newPath");
  return run_op<NoteRenameResult>(call,
                                  [=] { return rename_note_entry(old_path, new_path, false); });
}

Json rename_folder(Call& call) {
  auto [old_path, new_path] = call.args.read<std::string, std::string>("oldPath", "newPath");
  return run_op<NoteRenameResult>(call,
                                  [=] { return rename_note_entry(old_path, new_path, true); });
}

Json move_file(Call& call) {
  auto [source, target] =
      call.args.read<std::string, std::string>("sourcePath", "targetFolderPath");
  return run_op<NoteMoveCopyResult>(call, [=] { return move_note_file(source, target); });
}

Json copy_project_file(Call& call) {
  auto [source, target] =
      call.args.read<std::string, std::string>("sourcePath", "targetFolderPath");
  return run_op<NoteMoveCopyResult>(call, [=] { return copy_note_file(source, target); });
}

Json create_file(Call& call) {
  auto [parent, name, content] =
      call.args.read<std::string, std::string, std::string>("parentPath", "fileName", "content");
  return run_op<NoteFileResult>(
      call, [=] { return create_note_file(parent, name, NewFileBytes{content, true}); });
}

Json create_binary_file(Call& call) {
  auto [parent, name, buffer] = call.args.read<std::string, std::string, std::vector<std::uint8_t>>(
      "parentPath", "fileName", "buffer");
  std::string bytes(buffer.begin(), buffer.end());
  return run_op<NoteFileResult>(
      call, [=] { return create_note_file(parent, name, NewFileBytes{bytes, false}); });
}

Json create_folder(Call& call) {
  auto path = call.args.get<std::string>("folderPath");
  return run_op<NoteFolderResult>(call, [=] { return create_note_folder(path); });
}

Json delete_folder(Call& call) {
  auto path = call.args.get<std::string>("folderPath");
  return run_op<NoteFolderResult>(call, [=] { return delete_note_folder(path); });
}

Json delete_file(Call& call) {
  auto path = call.args.get<std::string>("filePath");
  return run_op<NoteFileResult>(call, [=] { return delete_note_file(path); });
}

Json list_folders(Call& call) {
  auto path = call.args.get<std::string>("notePath");
  return run_op<CustomFolderListResult>(call, [=] { return list_custom_folders(path); });
}

Json start_watcher(Call& call) {
  auto path = call.args.get<std::string>("notePath");
  return NoteWatcherRegistry::of(call.app).start(path);
}

Json stop_watcher(Call& call) {
  auto path = call.args.get<std::string>("notePath");
  return NoteWatcherRegistry::of(call.app).stop(path);
}

Json debug_log(Call& call) {
  auto message = call.args.get<std::string>("message");
  app::log::debug("[ProjectWatcher] frontend " + message);
  return Json(nullptr);
}

}  // namespace

void register_note_fs_commands(ipc::CommandTable& table) {
  table.bind("zulkNoteFsStartFileWatcher", start_watcher);
  table.bind("zulkNoteFsStopFileWatcher", stop_watcher);
  table.bind("zulkNoteFsDebugLog", debug_log);
  table.bind("zulkNoteFsReadContent", read_content);
  table.bind("zulkNoteFsWriteContent", write_content);
  table.bind("zulkNoteFsAppendContent", append_content);
  table.bind("zulkNoteFsFileExists", file_exists);
  table.bind("zulkNoteFsRenameFile", rename_file);
  table.bind("zulkNoteFsRenameFolder", rename_folder);
  table.bind("zulkNoteFsMoveFile", move_file);
  table.bind("zulkNoteFsCopyProjectFile", copy_project_file);
  table.bind("zulkNoteFsCreateFile", create_file);
  table.bind("zulkNoteFsCreateBinaryFile", create_binary_file);
  table.bind("zulkNoteFsCreateFolder", create_folder);
  table.bind("zulkNoteFsDeleteFolder", delete_folder);
  table.bind("zulkNoteFsDeleteFile", delete_file);
  table.bind("zulkNoteFsListCustomFolders", list_folders);
}

}  // namespace halcyra::note_fs
