// The controlling end's file requests to the host: folder listings, file operations,
// downloads and uploads. Each request carries a fresh id and waits in a table until the
// session's dispatcher hands over the host's answer under that id, its time runs out, or the
// session ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "features/remote_desktop/protocol/message.hpp"
#include "util/files.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::remote_desktop {

inline constexpr std::size_t kFileChunkBytes = 24'576;
inline constexpr std::uint64_t kMaxUploadBytes = 209'715'200;
// A download whose chunks run past the size its last chunk announced.
inline constexpr const char* kDownloadTooLong = "下载的数据超过文件大小";

struct DirListing {
  std::string path;
  std::vector<FileEntry> entries;
};

// The name a downloaded host file is saved under: its last path piece ("\" and "/" both
// separate), "download.bin" when there is none.
std::string rd_download_file_name(std::string_view host_path);
// Where an upload lands on the host: the folder without trailing separators, "/", the name;
// the name alone for a blank folder.
std::string rd_upload_remote_path(std::string_view directory, std::string_view name);

struct FileRequestTimings {
  std::chrono::milliseconds list{10'000};
  std::chrono::milliseconds op{10'000};
  std::chrono::milliseconds download{120'000};
  std::chrono::milliseconds upload{120'000};
};

class FileWaiters {
 public:
  explicit FileWaiters(app::App& app);
  static FileWaiters& of(app::App& app);

  FileRequestTimings timings;

  // Each throws util::Error with the guard's, the host's, the time-out's or the session's text.
  DirListing list_dir(const std::string& path);
  void file_op(const std::string& op, const std::string& path, const std::string& name);
  // The local path of the saved file. At its time limit ("下载超时"), or once its chunks run
  // past the size the host announced (kDownloadTooLong), the download ends and its partial
  // file is removed.
  std::string download(const std::string& host_path);
  // Sends the local file to the host folder; the remote path. The file is read a chunk at a
  // time as the session's queue drains.
  std::string upload(const std::filesystem::path& local, const std::string& directory);

  // Answers from the host, handed over by the dispatcher; an id nobody waits for is ignored.
  void deliver_dir_list(const msg::DirList& answer);
  void deliver_file_result(const std::string& request_id, const std::string& error);
  void deliver_file_chunk(const msg::FileChunk& chunk);
  // The session ended: every waiting request fails with "会话已断开".
  void fail_all();

  // One outcome per request: a value or an error text; none when given up.
  template <class T>
  struct Completion {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::variant<T, std::string>> outcome;
    void finish(std::variant<T, std::string> value) {
      std::lock_guard lock(mutex);
      if (!outcome) outcome = std::move(value);
      changed.notify_all();
    }
  };

 private:
  struct SavedFile {
    std::string path;
  };
  struct Download {
    std::string target;
    // Written beside the target, which it replaces only once whole; dropped, it goes.
    std::unique_ptr<util::AtomicReplacement> file;
    std::shared_ptr<Completion<SavedFile>> done;
    // Byte ranges written so far, merged: start -> end.
    std::map<std::uint64_t, std::uint64_t> written;
    std::optional<std::uint64_t> total;  // known once the last chunk came
  };
  static bool complete(const Download& d);
  // Ends a download still waiting: its file is closed and removed. False when it had ended.
  bool abandon_download(const std::string& request_id);

  app::App& app_;
  std::mutex dir_mutex_;
  std::map<std::string, std::shared_ptr<Completion<DirListing>>> dir_waiters_;
  std::mutex op_mutex_;
  std::map<std::string, std::shared_ptr<Completion<std::monostate>>> op_waiters_;
  std::mutex download_mutex_;
  std::map<std::string, Download> download_waiters_;
};

}  // namespace halcyra::remote_desktop

HALCYRA_RECORD(halcyra::remote_desktop::DirListing, "DirListing", field("path", &T::path),
               field("entries", &T::entries));
