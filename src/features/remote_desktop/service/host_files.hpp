// The host's file service for its viewer: folder listings, sending a file in chunks, receiving
// an upload, and creating, renaming and deleting entries. Relative paths are taken from the
// home folder; changes refuse the home folder itself, roots and one-piece paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "features/remote_desktop/protocol/message.hpp"
#include "features/remote_desktop/service/workers.hpp"
#include "util/files.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::remote_desktop {

class OutgoingQueue;

// $HOME, else $USERPROFILE, else ".".
std::filesystem::path rd_files_home();
// Blank: the home folder; absolute: as given; else below the home folder. Never fails.
std::filesystem::path rd_files_resolve(std::string_view requested);
// Throws util::Error "不能操作这个目录" for the home folder, a root or a one-piece path.
void rd_files_check_target(const std::filesystem::path& path);
// The trimmed name, or util::Error "名称无效".
std::string rd_files_valid_name(std::string_view name);
// The answer to a listing ("..", folders first, then by name bytes).
msg::DirList rd_files_list(const std::string& request_id, const std::string& requested);
// "mkdir", "rename" or "delete"; the error text, empty on success.
std::string rd_files_op(const std::string& op, const std::string& path, const std::string& name);

// Uploads open at a time (one session's); a further "uploadStart" is answered with
// kTooManyUploads, and one that replaces an open upload under its id still passes.
inline constexpr std::size_t kMaxOpenUploads = 64;
inline constexpr const char* kTooManyUploads = "同时进行的上传过多";

class HostFiles {
 public:
  HostFiles() = default;
  ~HostFiles();
  static HostFiles& of(app::App& app);

  // Sends the file as "fileChunk" messages on its own thread, paced by the session's queue;
  // a failure is answered with "fileAck".
  void send_file(const std::string& request_id, const std::string& path,
                 std::shared_ptr<OutgoingQueue> session);
  // Runs a file operation on its own thread and answers "fileOpResult".
  void run_op(const msg::FileOp& request, std::shared_ptr<OutgoingQueue> session);
  // An upload from the viewer: the open target under its id. Error text or empty
  // (kTooManyUploads past kMaxOpenUploads, before anything is created).
  std::string upload_start(const std::string& request_id, const std::string& path);
  // One chunk written at its start position; the "eof" chunk closes the file once every byte
  // before it has come. Answers on the session itself.
  void upload_chunk(const msg::FileChunk& chunk, OutgoingQueue& session);
  // Drops every upload in progress (the session ended): their partial files go, and the
  // older files at their targets stay as they were.
  void close_uploads();

 private:
  struct Upload {
    // Written beside the target, which it replaces only once whole; dropped, it goes.
    std::unique_ptr<util::AtomicReplacement> file;
    std::map<std::uint64_t, std::uint64_t> written;  // merged ranges: start -> end
    std::uint64_t total = 0;
    bool eof_seen = false;
  };
  std::mutex mutex_;
  std::map<std::string, Upload> uploads_;
  WorkerSet workers_;  // last: its threads end before the table goes
};

// Merges [start, end) into a set of disjoint ranges.
void rd_merge_range(std::map<std::uint64_t, std::uint64_t>& ranges, std::uint64_t start,
                    std::uint64_t end);

}  // namespace halcyra::remote_desktop
