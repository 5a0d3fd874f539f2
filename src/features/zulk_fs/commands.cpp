#include "features/zulk_fs/commands.hpp"

#include "app/blocking.hpp"
#include "app/envelopes.hpp"
#include "app/errors.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"
#include "platform/process/stop_fd.hpp"
#include "util/error.hpp"
#include "features/zulk_fs/file.hpp"
#include "features/zulk_fs/listing.hpp"
#include "features/zulk_fs/media.hpp"
#include "features/zulk_fs/paths.hpp"

namespace halcyra::zulk_fs {

namespace {

using ipc::Call;
using json::Json;
using OptText = std::optional<std::string>;

// Runs a worker that answers record R as blocking work; a failed task answers the
// record on_failure builds from the runtime's text.
template <class Work, class OnFailure>
Json run_worker(Call& call, Work work, OnFailure on_failure) {
  return json::encode(app::run_blocking_or(call.app, std::move(work), std::move(on_failure)));
}

template <class R>
R failed_record(const std::string& text) {
  R r{};
  r.success = false;
  r.error = text;
  return r;
}

// A failed task of a command whose answer has no room for a failure: the command rejects with
// the task's text (the out-of-memory text for an allocation that failed).
template <class R>
R reject_failure(const std::string& text) {
  throw app::CommandError(text);
}

// The failure of a frame extraction whose task failed.
auto failed_frame(const std::string& video, const std::string& image) {
  return [=](const std::string& e) {
    VideoFrameResult r;
    r.video_path = video;
    r.image_path = image;
    r.error = e;
    return r;
  };
}

Json zulk_read_file_content(Call& call, const std::string& path) {
  return run_worker(
      call, [=] { return read_file_content(path); }, failed_record<FileContentResult>);
}

Json zulk_read_file_base64(Call& call, const std::string& path) {
  return run_worker(
      call, [=] { return read_file_base64(path); }, failed_record<FileBase64Result>);
}

Json zulk_read_file_buffer(Call& call, const std::string& path) {
  return run_worker(
      call, [=] { return read_file_buffer(path); }, failed_record<FileBufferResult>);
}

// The two writes differ only in the payload's key and how it becomes bytes.
using FileWriter = FileWriteResult (*)(const std::string&, const std::string&, const OptText&);
Json write_command(Call& call, const std::string& path, const std::string& payload,
                   const OptText& project, FileWriter write) {
  return run_worker(
      call, [=] { return write(path, payload, project); }, failed_record<FileWriteResult>);
}

Json zulk_write_file_content(Call& call, const std::string& path, const std::string& content,
                             const OptText& project) {
  return write_command(call, path, content, project, write_file_content);
}

Json zulk_write_file_base64(Call& call, const std::string& path, const std::string& base64,
                            const OptText& project) {
  return write_command(call, path, base64, project, write_file_base64);
}

Json zulk_create_file(Call& call, const std::string& parent, const std::string& name,
                      const OptText& content, const OptText& project) {
  return run_worker(
      call, [=] { return create_file(parent, name, content, project); },
      failed_record<FileCreateResult>);
}

Json zulk_copy_file(Call& call, const std::string& source, const std::string& target) {
  return run_worker(
      call, [=] { return copy_path(source, target); },
      [&](const std::string& e) {
        return FileCopyResult{false, source, target, std::nullopt, e};
      });
}

Json zulk_cut_file(Call& call, const std::string& source, const std::string& target,
                   std::int64_t count) {
  return run_worker(
      call, [=] { return cut_path(source, target, count, is_directory_following_links(source)); },
      [&](const std::string& e) {
        return FileCutResult{false, source, target, std::nullopt, std::nullopt, std::nullopt, e};
      });
}

Json zulk_rename_path(Call& call, const std::string& old_path, const std::string& new_path,
                      std::int64_t count) {
  return run_worker(
      call,
      [=] {
        return rename_path(old_path, new_path, count, is_directory_following_links(old_path));
      },
      failed_record<PathRenameResult>);
}

Json zulk_create_subfolder(Call& call, const std::string& parent, const std::string& name) {
  return run_worker(
      call, [=] { return create_subfolder(parent, name); }, failed_record<SubfolderCreateResult>);
}

Json zulk_fs_mkdirp(Call& call, const std::string& path) {
  return run_worker(
      call, [=] { return make_dir_path(path); }, failed_record<DirCreateResult>);
}

Json zulk_fs_exists(Call& call, const std::string& path) {
  return run_worker(
      call, [=] { return check_path_exists(path); },
      [&](const std::string& e) {
        return PathExistsResult{true, false, path, e};
      });
}

Json zulk_fs_directory_structure(Call& call, const std::string& path) {
  return run_worker(
      call,
      [=] {
        return DirectoryStructureResponse{true, build_directory_tree(path), std::nullopt};
      },
      [](const std::string& e) {
        return DirectoryStructureResponse{false, {}, e};
      });
}

Json zulk_fs_files_recursive(Call& call, const std::string& path) {
  return run_worker(
      call,
      [=] {
        return FilesRecursiveResponse{true, collect_files_recursive(path), std::nullopt};
      },
      [](const std::string& e) {
        return FilesRecursiveResponse{false, {}, e};
      });
}

// The two bare listings answer a missing or unreadable folder with an empty list; a task that
// fails (memory ran short while listing) rejects with its failure, so that a folder never
// reads as empty when it was not read.
Json zulk_fs_get_files(Call& call, const std::string& path) {
  return run_worker(call, [=] { return list_directory_entries(path); },
                    reject_failure<std::vector<DirectoryEntryInfo>>);
}

Json zulk_fs_list_file_paths(Call& call, const std::string& path) {
  return run_worker(call, [=] { return list_file_paths(path); },
                    reject_failure<std::vector<std::string>>);
}

Json zulk_get_ignore_patterns(Call& call, const std::string& path) {
  return run_worker(
      call, [=] { return read_ignore_patterns(path); },
      [](const std::string& e) {
        return IgnorePatternsResponse{false, {}, e};
      });
}

Json zulk_show_in_folder(Call& call, const std::string& path) {
  // gdbus waits for the file manager's answer, so the call is blocking work, bounded and
  // ended by the caller's leaving.
  auto reply = app::run_blocking_or(
      call.app,
      [=, gone = ipc::caller_gone(call)] {
        try {
          platform::StopFd stop(gone);
          show_in_folder(path, stop.get());
          return app::ErrorReply::ok();
        } catch (const util::Error& e) {
          return app::ErrorReply::fail(e.what());
        }
      },
      app::ErrorReply::fail);
  return app::json_success_error(reply);
}

Json zulk_extract_video_last_frame(Call& call, const std::string& video, const std::string& image) {
  return run_worker(
      call,
      [=, gone = ipc::caller_gone(call)] {
        platform::StopFd stop(gone);
        return video_thumbnail(video, image, stop.get());
      },
      failed_frame(video, image));
}

Json zulk_extract_video_frame_at_time(Call& call, const std::string& video,
                                      const std::string& image, double time) {
  return run_worker(
      call,
      [=, gone = ipc::caller_gone(call)] {
        platform::StopFd stop(gone);
        return ffmpeg_extract_frame(video, image, time, stop.get());
      },
      failed_frame(video, image));
}

Json zulk_delete_file(Call& call, const std::string& path) {
  return run_worker(
      call, [=] { return delete_one_file(path); }, failed_record<FileDeleteResult>);
}

Json zulk_delete_folder(Call& call, const std::string& path, std::int64_t count) {
  return run_worker(
      call, [=] { return delete_folder_tree(path, count); }, failed_record<FolderDeleteResult>);
}

}  // namespace

void register_zulk_fs_commands(ipc::CommandTable& table) {
  table.bind("zulkReadFileContent", ipc::reads<ipc::Path>("filePath"), zulk_read_file_content);
  table.bind("zulkReadFileBase64", ipc::reads<ipc::Path>("filePath"), zulk_read_file_base64);
  table.bind("zulkReadFileBuffer", ipc::reads<ipc::Path>("filePath"), zulk_read_file_buffer);
  table.bind("zulkWriteFileContent",
             ipc::reads<ipc::Path, std::string, OptText>("filePath", "content", "projectId"),
             zulk_write_file_content);
  table.bind("zulkWriteFileBase64",
             ipc::reads<ipc::Path, std::string, OptText>("filePath", "base64", "projectId"),
             zulk_write_file_base64);
  table.bind("zulkCreateFile",
             ipc::reads<ipc::Path, ipc::Path, OptText, OptText>("parentPath", "fileName", "content",
                                                                "projectId"),
             zulk_create_file);
  table.bind("zulkCopyFile", ipc::reads<ipc::Path, ipc::Path>("sourcePath", "targetPath"),
             zulk_copy_file);
  table.bind("zulkCutFile",
             ipc::reads<ipc::Path, ipc::Path, std::int64_t>("sourcePath", "targetPath",
                                                            "updatedFilesCount"),
             zulk_cut_file);
  table.bind(
      "zulkRenamePath",
      ipc::reads<ipc::Path, ipc::Path, std::int64_t>("oldPath", "newPath", "updatedFilesCount"),
      zulk_rename_path);
  table.bind("zulkCreateSubfolder", ipc::reads<ipc::Path, ipc::Path>("parentPath", "folderName"),
             zulk_create_subfolder);
  table.bind("zulkFsMkdirp", ipc::reads<ipc::Path>("dirPath"), zulk_fs_mkdirp);
  table.bind("zulkFsExists", ipc::reads<ipc::Path>("filePath"), zulk_fs_exists);
  table.bind("zulkFsDirectoryStructure", ipc::reads<ipc::Path>("dirPath"),
             zulk_fs_directory_structure);
  table.bind("zulkFsFilesRecursive", ipc::reads<ipc::Path>("dirPath"), zulk_fs_files_recursive);
  table.bind("zulkFsGetFiles", ipc::reads<ipc::Path>("dirPath"), zulk_fs_get_files);
  table.bind("zulkFsListFilePaths", ipc::reads<ipc::Path>("path"), zulk_fs_list_file_paths);
  table.bind("zulkGetIgnorePatterns", ipc::reads<ipc::Path>("projectPath"),
             zulk_get_ignore_patterns);
  table.bind("zulkShowInFolder", ipc::reads<ipc::Path>("filePath"), zulk_show_in_folder);
  table.bind("zulkExtractVideoLastFrame",
             ipc::reads<ipc::Path, ipc::Path>("videoPath", "imagePath"),
             zulk_extract_video_last_frame);
  table.bind("zulkExtractVideoFrameAtTime",
             ipc::reads<ipc::Path, ipc::Path, double>("videoPath", "imagePath", "timeSec"),
             zulk_extract_video_frame_at_time);
  table.bind("zulkDeleteFile", ipc::reads<ipc::Path>("filePath"), zulk_delete_file);
  table.bind("zulkDeleteFolder",
             ipc::reads<ipc::Path, std::int64_t>("folderPath", "deletedFilesCount"),
             zulk_delete_folder);
}

}  // namespace halcyra::zulk_fs
