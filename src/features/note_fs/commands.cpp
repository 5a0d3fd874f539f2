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

Json read_content(Call& call, const std::string& path) {
  return run_op<NoteFileContentResult>(call, [=] { return read_note_content(path); });
}

Json write_content(Call& call, const std::string& path, const std::string& content) {
  return run_op<NoteFileResult>(call, [=] { return write_note_content(path, content); });
}

Json append_content(Call& call, const std::string& path, const std::string& content) {
  return run_op<NoteFileResult>(call, [=] { return append_note_content(path, content); });
}

Json file_exists(Call& call, const std::string& path) {
  // A failed task is answered as the failure, never as a file that is not there.
  return Json(app::run_blocking(call.app, [=] { return note_file_exists(path); }));
}

Json rename_file(Call& call, const std::string& old_path, const std::string& new_path) {
  return run_op<NoteRenameResult>(call,
                                  [=] { return rename_note_entry(old_path, new_path, false); });
}

Json rename_folder(Call& call, const std::string& old_path, const std::string& new_path) {
  return run_op<NoteRenameResult>(call,
                                  [=] { return rename_note_entry(old_path, new_path, true); });
}

Json move_file(Call& call, const std::string& source, const std::string& target) {
  return run_op<NoteMoveCopyResult>(call, [=] { return move_note_file(source, target); });
}

Json copy_project_file(Call& call, const std::string& source, const std::string& target) {
  return run_op<NoteMoveCopyResult>(call, [=] { return copy_note_file(source, target); });
}

Json create_file(Call& call, const std::string& parent, const std::string& name,
                 const std::string& content) {
  return run_op<NoteFileResult>(
      call, [=] { return create_note_file(parent, name, NewFileBytes{content, true}); });
}

// The buffer is the block the argument reader packed the array into, handed over: its one copy
// is the text the file is written from, and the block goes before that is written.
Json create_binary_file(Call& call, const std::string& parent, const std::string& name,
                        std::vector<std::uint8_t> buffer) {
  NewFileBytes file{std::string(buffer.begin(), buffer.end()), false};
  std::vector<std::uint8_t>().swap(buffer);
  return run_op<NoteFileResult>(call, [&] { return create_note_file(parent, name, file); });
}

Json create_folder(Call& call, const std::string& path) {
  return run_op<NoteFolderResult>(call, [=] { return create_note_folder(path); });
}

Json delete_folder(Call& call, const std::string& path) {
  return run_op<NoteFolderResult>(call, [=] { return delete_note_folder(path); });
}

Json delete_file(Call& call, const std::string& path) {
  return run_op<NoteFileResult>(call, [=] { return delete_note_file(path); });
}

Json list_folders(Call& call, const std::string& path) {
  return run_op<CustomFolderListResult>(call, [=] { return list_custom_folders(path); });
}

Json start_watcher(Call& call, const std::string& path) {
  return NoteWatcherRegistry::of(call.app).start(path);
}

Json stop_watcher(Call& call, const std::string& path) {
  return NoteWatcherRegistry::of(call.app).stop(path);
}

Json debug_log(Call&, const std::string& message) {
  app::log::debug("[ProjectWatcher] frontend " + message);
  return Json(nullptr);
}

}  // namespace

void register_note_fs_commands(ipc::CommandTable& table) {
  table.bind("zulkNoteFsStartFileWatcher", ipc::reads<ipc::Path>("notePath"), start_watcher);
  table.bind("zulkNoteFsStopFileWatcher", ipc::reads<ipc::Path>("notePath"), stop_watcher);
  table.bind("zulkNoteFsDebugLog", ipc::reads<std::string>("message"), debug_log);
  table.bind("zulkNoteFsReadContent", ipc::reads<ipc::Path>("filePath"), read_content);
  table.bind("zulkNoteFsWriteContent", ipc::reads<ipc::Path, std::string>("filePath", "content"),
             write_content);
  table.bind("zulkNoteFsAppendContent", ipc::reads<ipc::Path, std::string>("filePath", "content"),
             append_content);
  table.bind("zulkNoteFsFileExists", ipc::reads<ipc::Path>("filePath"), file_exists);
  table.bind("zulkNoteFsRenameFile", ipc::reads<ipc::Path, ipc::Path>("oldPath", "newPath"),
             rename_file);
  table.bind("zulkNoteFsRenameFolder", ipc::reads<ipc::Path, ipc::Path>("oldPath", "newPath"),
             rename_folder);
  table.bind("zulkNoteFsMoveFile",
             ipc::reads<ipc::Path, ipc::Path>("sourcePath", "targetFolderPath"), move_file);
  table.bind("zulkNoteFsCopyProjectFile",
             ipc::reads<ipc::Path, ipc::Path>("sourcePath", "targetFolderPath"), copy_project_file);
  table.bind("zulkNoteFsCreateFile",
             ipc::reads<ipc::Path, ipc::Path, std::string>("parentPath", "fileName", "content"),
             create_file);
  table.bind("zulkNoteFsCreateBinaryFile",
             ipc::reads<ipc::Path, ipc::Path, std::vector<std::uint8_t>>("parentPath", "fileName",
                                                                         "buffer"),
             create_binary_file);
  table.bind("zulkNoteFsCreateFolder", ipc::reads<ipc::Path>("folderPath"), create_folder);
  table.bind("zulkNoteFsDeleteFolder", ipc::reads<ipc::Path>("folderPath"), delete_folder);
  table.bind("zulkNoteFsDeleteFile", ipc::reads<ipc::Path>("filePath"), delete_file);
  table.bind("zulkNoteFsListCustomFolders", ipc::reads<ipc::Path>("notePath"), list_folders);
}

}  // namespace halcyra::note_fs
