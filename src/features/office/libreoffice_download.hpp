// Fetching the fixed LibreOffice release into the runtime folder in the background, with its
// progress as events, and removing the runtime again. One download at a time: a second start
// answers the running task's id, so two tasks never write the same archive.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "json/record.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::office {

struct LibreOfficeDownloadProgress {
  std::string task_id;
  std::string type;
  std::optional<std::string> stage;
  std::optional<double> percent;
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> install_path;
  std::optional<std::string> executable_path;
  std::optional<std::string> archive_path;
  std::optional<std::string> message;
};

struct LibreOfficeTaskReply {
  bool success = false;
  std::optional<std::string> task_id;
  std::optional<std::string> error;
};

inline constexpr const char* kLibreOfficeProgressEvent = "office:libreoffice:download-progress";

// "libreoffice_" + epoch milliseconds + "_" + a random 16-bit number in lower-case hex.
std::string libreoffice_new_task_id();

class LibreOfficeDownloads {
 public:
  static LibreOfficeDownloads& of(app::App& app);
  // Registers a new task, or answers the id of the one running (and no stop flag).
  struct Started {
    std::string task_id;
    std::shared_ptr<std::atomic<bool>> stop;  // null when a download was already running
  };
  Started start();
  bool cancel(const std::string& task_id);
  void finish(const std::string& task_id);
  // Asks the running download (if any) to stop; true when there was one.
  bool cancel_running();

 private:
  std::mutex mutex_;
  std::optional<std::string> running_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// The task body: "start", "progress" per chunk and for the extraction, then one of "done",
// "error" or "cancelled".
void libreoffice_download_task(app::App& app, const std::string& task_id,
                               const std::filesystem::path& runtime, const std::atomic<bool>& stop);

// Removes the runtime folder and the installation's settings.
void libreoffice_delete_runtime(app::App& app);

}  // namespace halcyra::office

HALCYRA_RECORD(halcyra::office::LibreOfficeDownloadProgress, "LibreOfficeDownloadProgress",
               field("taskId", &T::task_id), field("type", &T::type),
               field("stage", &T::stage, kSkipNone), field("percent", &T::percent, kSkipNone),
               field("downloadedBytes", &T::downloaded_bytes, kSkipNone),
               field("totalBytes", &T::total_bytes, kSkipNone),
               field("installPath", &T::install_path, kSkipNone),
               field("executablePath", &T::executable_path, kSkipNone),
               field("archivePath", &T::archive_path, kSkipNone),
               field("message", &T::message, kSkipNone));
HALCYRA_RECORD(halcyra::office::LibreOfficeTaskReply, "LibreOfficeTaskReply",
               field("success", &T::success), field("taskId", &T::task_id, kSkipNone),
               field("error", &T::error, kSkipNone));
