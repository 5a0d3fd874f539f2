// Download of a retrieval model from the Hugging Face Hub: the repository's top-level listing,
// then its weight, tokenizer and configuration files one after another into the model folder,
// with "rag-model:download-progress" events, and the folder recorded in rag_model_config when
// every file is in place. Downloads can be cancelled by task id.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "json/record.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::models {

inline constexpr const char* kDownloadProgressEvent = "rag-model:download-progress";
inline constexpr const char* kHubUserAgent = "Ferrowind/1.0";

struct RagDownloadProgress {
  std::string taskId;
  std::string modelType;
  std::string type;  // start, progress, done, error
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> downloaded;
  std::optional<double> percent;
  std::optional<std::string> file;
  std::optional<std::string> localDir;
  std::optional<std::string> message;
};

// The hub's base address: HALCYRA_HF_URL, else https://huggingface.co.
std::string hub_base_url();
// "ragmodel_" + epoch milliseconds + "_" + a random 16-bit number in lower-case hex.
std::string new_rag_task_id();
// A listed file worth fetching: a size above 0 and one of the model file endings.
bool is_rag_model_file(const std::string& path, std::uint64_t size);
// A repository path that stays inside the model folder: relative, no ".." part, no NUL.
bool is_safe_repository_path(const std::string& path);
// A repository name the hub can be asked for: owner/name parts without "." or ".." parts.
bool is_valid_repository_name(const std::string& name);

// The downloads running in the app, by task id, each with its stop flag.
class RagDownloads {
 public:
  static RagDownloads& of(app::App& app);
  std::shared_ptr<std::atomic<bool>> add(const std::string& task_id);
  // Asks a running download to stop; false for an unknown id.
  bool cancel(const std::string& task_id);
  // Asks every running download to stop (the back end's end).
  void cancel_all();
  void remove(const std::string& task_id);

 private:
  std::mutex mutex_;
  bool shutdown_hooked_ = false;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> running_;
};

// The task body: emits start, progress per file, then done or error.
void rag_model_download_task(app::App& app, const std::string& task_id,
                             const std::string& model_type, const std::filesystem::path& folder,
                             const std::string& model_name, const std::atomic<bool>& stop);

}  // namespace halcyra::models

HALCYRA_RECORD(halcyra::models::RagDownloadProgress, "RagDownloadProgress",
               field("taskId", &T::taskId), field("modelType", &T::modelType),
               field("type", &T::type), field("total", &T::total, kSkipNone),
               field("downloaded", &T::downloaded, kSkipNone),
               field("percent", &T::percent, kSkipNone), field("file", &T::file, kSkipNone),
               field("localDir", &T::localDir, kSkipNone),
               field("message", &T::message, kSkipNone));
