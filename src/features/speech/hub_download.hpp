// Model downloads from a ModelScope-shaped model hub: the repository's file list, the model
// file and its companions fetched one after another into a folder (each through its part
// file, renamed once complete), with progress records, retries and a cancel flag; and the download
// tasks of the speech and translation models, which relay the records as events and record the
// finished model in its store.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "features/speech/store.hpp"
#include "json/record.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::speech {

inline constexpr const char* kSpeechDownloadEvent = "sense-voice:download-progress";
inline constexpr const char* kTranslationDownloadEvent = "translation-model:download-progress";
inline constexpr const char* kCancelledText = "cancelled";

struct ModelDownloadProgress {
  std::string type;  // start, progress, done, cancelled, error
  std::optional<std::string> taskId;
  std::optional<std::string> message;
  std::optional<std::string> file;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> downloaded;
  std::optional<std::uint64_t> downloadedBytes;
  std::optional<std::uint64_t> totalBytes;
  std::optional<double> percent;
  std::optional<std::string> localDir;
};

struct StartDownloadReply {
  bool success = true;
  std::string taskId;
  std::string targetPath;
  std::string repoId;
  std::string variant;
};

struct HubFileEntry {
  std::string path;
  std::optional<std::uint64_t> size;
  bool is_lfs = false;
};

// What differs between the speech and the translation download.
struct HubTwin {
  ModelKind kind;
  const char* user_agent;
  std::vector<const char*> companions;
  const char* required_companion;  // nullptr: none is required
  bool keep_complete_files;        // a file whose length equals its listed size is not fetched
  const char* default_repo;
  const char* default_file;
  const char* task_prefix;
  const char* event;
};
const HubTwin& speech_twin();
const HubTwin& translation_twin();

// The hub's base address: HALCYRA_MODELSCOPE_URL, else https://modelscope.cn (no trailing "/").
std::string model_hub_base_url();
std::vector<HubFileEntry> model_hub_list_files(const std::string& repo_id,
                                               const std::optional<std::string>& revision,
                                               const std::optional<std::string>& token,
                                               const char* user_agent);
std::string model_hub_file_url(const std::string& repo_id,
                               const std::optional<std::string>& revision,
                               const std::string& path);
std::vector<HubFileEntry> pick_model_files(const HubTwin& twin,
                                           const std::vector<HubFileEntry>& entries,
                                           const std::string& model_filename);

using ProgressSink = std::function<void(const ModelDownloadProgress&)>;
// One download; throws util::Error with the failure text ("cancelled" when the flag was seen).
void model_hub_download(const HubTwin& twin, const std::string& repo_id,
                        const std::string& model_filename, const std::string& local_dir,
                        const std::optional<std::string>& revision,
                        const std::optional<std::string>& token, const ProgressSink& sink,
                        const std::atomic<bool>& cancel);

// What a download wrote into its folder, kept there as kDownloadRecordName: the files it
// fetched and whether it made the folder, so a delete removes these and nothing of the user's.
inline constexpr const char* kDownloadRecordName = ".halcyra-download.json";
struct DownloadRecord {
  bool created_folder = false;
  std::vector<std::string> files;
};

// Removes what the download into local_dir wrote: the files of its record and their part
// files, the sub-folders this leaves empty, the record, and the folder itself when the
// download made it. Without a readable record (an older install, a damaged record) the model
// file and the twin's companions are taken instead: removed when the folder lies inside
// own_root (the program's own models folder for the kind), else moved to the desktop Trash,
// since they may be the user's own; the folder goes only when it is left empty. Other files
// and the folders holding them stay. Failures are ignored (a file the Trash cannot take
// stays). Answers the paths moved to the Trash.
std::vector<std::string> remove_downloaded_model(const HubTwin& twin, const std::string& local_dir,
                                                 const std::string& model_filename,
                                                 const std::filesystem::path& own_root);

// prefix + "_" + epoch milliseconds + "_" + a random 16-bit number in lower-case hex.
std::string make_task_id(const std::string& prefix);

// The running downloads of both twins by task id, each with its cancel flag; the twins'
// maps are apart, so a task id of one is unknown to the other.
class ModelDownloads {
 public:
  static ModelDownloads& of(app::App& app);
  std::shared_ptr<std::atomic<bool>> add(ModelKind kind, const std::string& task_id);
  bool cancel(ModelKind kind, const std::string& task_id);
  void remove(ModelKind kind, const std::string& task_id);
  void cancel_all();

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> running_[2];
  bool shutdown_hooked_ = false;
};

struct DownloadRequest {
  std::string repo_id;
  std::string model_filename;
  std::string target_path;
  std::optional<std::string> revision;
  std::optional<std::string> token;
};

// Registers the download, starts its task and answers the reply at once.
StartDownloadReply start_model_download(app::App& app, const HubTwin& twin,
                                        DownloadRequest request);

}  // namespace halcyra::speech

HALCYRA_RECORD(halcyra::speech::ModelDownloadProgress, "ModelDownloadProgress",
               field("type", &T::type), field("taskId", &T::taskId, kSkipNone),
               field("message", &T::message, kSkipNone), field("file", &T::file, kSkipNone),
               field("total", &T::total, kSkipNone),
               field("downloaded", &T::downloaded, kSkipNone),
               field("downloadedBytes", &T::downloadedBytes, kSkipNone),
               field("totalBytes", &T::totalBytes, kSkipNone),
               field("percent", &T::percent, kSkipNone),
               field("localDir", &T::localDir, kSkipNone));
HALCYRA_RECORD(halcyra::speech::DownloadRecord, "DownloadRecord",
               field("createdFolder", &T::created_folder), field("files", &T::files));
HALCYRA_RECORD(halcyra::speech::StartDownloadReply, "StartDownloadReply",
               field("success", &T::success), field("taskId", &T::taskId),
               field("targetPath", &T::targetPath), field("repoId", &T::repoId),
               field("variant", &T::variant));
