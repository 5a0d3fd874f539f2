#include "features/zulk_fs/commands.hpp"

#include "app/blocking.hpp"
#include "app/envelopes.hpp"
#include "ipc/command_table.hpp"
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

Json zulk_read_file_content(Call& call) {
  auto path = call.args.get<std::string>("filePath");
  return run_worker(
      call, [=] { return read_file_content(path); }, failed_record<FileContentResult>);
}

Json zulk_read_file_base64(Call& call) {
  auto path = call.args.get<std::string>("filePath");
  return run_worker(
      call, [=] { return read_file_base64(path); }, failed_record<FileBase64Result>);
}

Json zulk_read_file_buffer(Call& call) {
  auto path = call.args.get<std::string>("filePath");
  return run_worker(
      call, [=] { return read_file_buffer(path); }, failed_record<FileBufferResult>);
}

// The two writes differ only in the payload's key and how it becomes bytes.
using FileWriter = FileWriteResult (*)(const std::string&, const std::string&, const OptText&);
Json write_command(Call& call, const char* payload_key, FileWriter write) {
  auto path = call.args.get<std::string>("filePath");
  auto payload = call.args.get<std::string>(payload_key);
  auto project = call.args.get<OptText>("projectId");
  return run_worker(
      call, [=] { return write(path, payload, project); }, failed_record<FileWriteResult>);
}

Json zulk_write_file_content(Call& call) {
  return write_command(call, "content", write_file_content);
}

Json zulk_write_file_base64(Call& call) {
  return write_command(call, "base64", write_file_base64);
}

Json zulk_create_file(Call& call) {
  auto parent = call.args.get<std::string>("parentPath");
  auto name = call.args.get<std::string>("fileName");
  auto content = call.args.get<OptText>("content");
  auto project = call.args.get<OptText>("projectId");
  return run_worker(
      call, [=] { return create_file(parent, name, content, project); },
      failed_record<FileCreateResult>);
}

Json zulk_copy_file(Call& call) {
  auto source = call.args.get<std::string>("sourcePath");
  auto target = call.args.get<std::string>("targetPath");
  return run_worker(
      call, [=] { return copy_path(source, target); },
      [&](const std::string& e) {
        return FileCopyResult{false, source, target, std::nullopt, e};
      });
}

Json zulk_cut_file(Call& call) {
  auto source = call.args.get<std::string>("sourcePath");
  auto target = call.args.get<std::string>("targetPath");
  auto count = call.args.get<std::int64_t>("updatedFilesCount");
  return run_worker(
      call, [=] { return cut_path(source, target, count, is_directory_following_links(source)); },
      [&](const std::string& e) {
        return FileCutResult{false, source, target, std::nullopt, std::nullopt, std::nullopt, e};
      });
}

Json zulk_rename_path(Call& call) {
  auto old_path = call.args.get<std::string>("oldPath");
  auto new_path = call.args.get<std::string>("newPath");
  auto count = call.args.get<std::int64_t>("updatedFilesCount");
  return run_worker(
      call,
      [=] {
        return rename_path(old_path, new_path, count, is_directory_following_links(old_path));
      },
      failed_record<PathRenameResult>);
}

Json zulk_create_subfolder(Call& call) {
  auto parent = call.args.get<std::string>("parentPath");
  auto name = call.args.get<std::string>("folderName");
  return run_worker(
      call, [=] { return create_subfolder(parent, name); }, failed_record<SubfolderCreateResult>);
}

Json zulk_fs_mkdirp(Call& call) {
  auto path = call.args.get<std::string>("dirPath");
  return run_worker(
      call, [=] { return make_dir_path(path); }, failed_record<DirCreateResult>);
}

Json zulk_fs_exists(Call& call) {
  auto path = call.args.get<std::string>("filePath");
  return run_worker(
      call, [=] { return check_path_exists(path); },
      [&](const std::string& e) {
        return PathExistsResult{true, false, path, e};
      });
}

Json zulk_fs_directory_structure(Call& call) {
  auto path = call.args.get<std::string>("dirPath");
  return run_worker(
      call,
      [=] {
        return DirectoryStructureResponse{true, build_directory_tree(path), std::nullopt};
      },
      [](const std::string& e) {
        return DirectoryStructureResponse{false, {}, e};
      });
}

Json zulk_fs_files_recursive(Call& call) {
  auto path = call.args.get<std::string>("dirPath");
  return run_worker(
      call,
      [=] {
        return FilesRecursiveResponse{true, collect_files_recursive(path), std::nullopt};
      },
      [](const std::string& e) {
        return FilesRecursiveResponse{false, {}, e};
      });
}

Json zulk_fs_get_files(Call& call) {
  auto path = call.args.get<std::string>("dirPath");
  return run_worker(
      call, [=] { return list_directory_entries(path); },
      [](const std::string&) { return std::vector<DirectoryEntryInfo>{}; });
}

Json zulk_fs_list_file_paths(Call& call) {
  auto path = call.args.get<std::string>("path");
  return run_worker(
      call, [=] { return list_file_paths(path); },
      [](const std::string&) { return std::vector<std::string>{}; });
}

Json zulk_get_ignore_patterns(Call& call) {
  auto path = call.args.get<std::string>("projectPath");
  return run_worker(
      call, [=] { return read_ignore_patterns(path); },
      [](const std::string& e) {
        return IgnorePatternsResponse{false, {}, e};
      });
}

Json zulk_show_in_folder(Call& call) {
  auto path = call.args.get<std::string>("filePath");
  // gdbus waits for the file manager's answer, so the call is blocking work.
  auto reply = app::run_blocking_or(
      call.app,
      [=] {
        try {
          show_in_folder(path);
          return app::ErrorReply::ok();
        } catch (const util::Error& e) {
          return app::ErrorReply::fail(e.what());
        }
      },
      app::ErrorReply::fail);
  return app::json_success_error(reply);
}

Json zulk_extract_video_last_frame(Call& call) {
  auto video = call.args.get<std::string>("videoPath");
  auto image = call.args.get<std::string>("imagePath");
  return run_worker(
      call, [=] { return video_thumbnail(video, image); }, failed_frame(video, image));
}

Json zulk_extract_video_frame_at_time(Call& call) {
  auto video = call.args.get<std::string>("videoPath");
  auto image = call.args.get<std::string>("imagePath");
  auto time = call.args.get<double>("timeSec");
  return run_worker(
      call, [=] { return ffmpeg_extract_frame(video, image, time); }, failed_frame(video, image));
}

Json zulk_delete_file(Call& call) {
  auto path = call.args.get<std::string>("filePath");
  return run_worker(
      call, [=] { return delete_one_file(path); }, failed_record<FileDeleteResult>);
}

Json zulk_delete_folder(Call& call) {
  auto path = call.args.get<std::string>("folderPath");
  auto count = call.args.get<std::int64_t>("deletedFilesCount");
  return run_worker(
      call, [=] { return delete_folder_tree(path, count); }, failed_record<FolderDeleteResult>);
}

}  // namespace

void register_zulk_fs_commands(ipc::CommandTable& table) {
  table.bind("zulkReadFileContent", zulk_read_file_content);
  table.bind("zulkReadFileBase64", zulk_read_file_base64);
  table.bind("zulkReadFileBuffer", zulk_read_file_buffer);
  table.bind("zulkWriteFileContent", zulk_write_file_content);
  table.bind("zulkWriteFileBase64", zulk_write_file_base64);
  table.bind("zulkCreateFile", zulk_create_file);
  table.bind("zulkCopyFile", zulk_copy_file);
  table.bind("zulkCutFile", zulk_cut_file);
  table.bind("zulkRenamePath", zulk_rename_path);
  table.bind("zulkCreateSubfolder", zulk_create_subfolder);
  table.bind("zulkFsMkdirp", zulk_fs_mkdirp);
  table.bind("zulkFsExists", zulk_fs_exists);
  table.bind("zulkFsDirectoryStructure", zulk_fs_directory_structure);
  table.bind("zulkFsFilesRecursive", zulk_fs_files_recursive);
  table.bind("zulkFsGetFiles", zulk_fs_get_files);
  table.bind("zulkFsListFilePaths", zulk_fs_list_file_paths);
  table.bind("zulkGetIgnorePatterns", zulk_get_ignore_patterns);
  table.bind("zulkShowInFolder", zulk_show_in_folder);
  table.bind("zulkExtractVideoLastFrame", zulk_extract_video_last_frame);
  table.bind("zulkExtractVideoFrameAtTime", zulk_extract_video_frame_at_time);
  table.bind("zulkDeleteFile", zulk_delete_file);
  table.bind("zulkDeleteFolder", zulk_delete_folder);
}

}  // namespace halcyra::zulk_fs
