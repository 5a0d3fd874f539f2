// The local retrieval models (embedding, rerank, vision) and the voice and retriever settings,
// one row per type in rag_model_config, which the first command that touches it creates; the
// folder "rag-models" under the data folder where downloaded models live.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "db/connection.hpp"
#include "json/record.hpp"

namespace halcyra::models {

struct RagModelInfo {
  std::string modelType;
  std::string modelPath;
  std::string modelName;
  double similarityThreshold = 0.7;
  std::string lastUpdated;
};

struct RagModelPaths {
  std::optional<RagModelInfo> embedding;
  std::optional<RagModelInfo> rerank;
  std::optional<RagModelInfo> vision;
};

// The replies: "success" first, their own keys, "error" left out (these commands reject
// instead of answering a failure).
struct RagPathsResult {
  bool success = true;
  RagModelPaths data;
  std::optional<std::string> error;
};
struct RagDeleteResult {
  bool success = true;
  std::optional<std::string> deletedPath;
  std::optional<std::string> error;
};
struct RagTargetPathResult {
  bool success = true;
  std::string targetPath;
  std::optional<std::string> error;
};
struct RagStartDownloadResult {
  bool success = true;
  std::string taskId;
  std::string targetPath;
  std::optional<std::string> error;
};

void ensure_rag_model_table(db::Connection& db);
// The row of the type, or none when missing or unreadable.
std::optional<RagModelInfo> read_rag_model_info(db::Connection& db, const std::string& model_type);
RagModelPaths read_rag_model_paths(db::Connection& db);
void save_rag_model_path(db::Connection& db, const std::string& model_type,
                         const std::string& model_path,
                         const std::optional<std::string>& model_name);
void save_rag_similarity_threshold(db::Connection& db, const std::string& model_type,
                                   double threshold);
// The embedding and rerank rows: path and name from the payload, the payload as config_json.
void save_rag_model_config(db::Connection& db, const std::string& model_type,
                           const json::Json& payload);
// The voice and retriever rows: only config_json.
void save_rag_settings_config(db::Connection& db, const std::string& model_type,
                              const json::Json& payload);

// Forgets the type and removes its folder, but only a folder inside models_dir: a path that
// points elsewhere (set by hand, or through a link) is left on disk. Answers the stored path,
// none when the type had no row.
std::optional<std::string> remove_rag_model(db::Connection& db, const std::string& model_type,
                                            const std::filesystem::path& models_dir);

// "rag-models" under the data folder.
std::filesystem::path rag_models_dir(const std::filesystem::path& data_dir);
// The model's default folder: its name with "/" and "\" made "_", inside models_dir.
std::filesystem::path default_model_folder(const std::filesystem::path& models_dir,
                                           const std::string& model_name);
// True when path lies strictly inside folder once links and ".." are resolved.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace halcyra::models

HALCYRA_RECORD(halcyra::models::RagModelInfo, "RagModelInfo", field("modelType", &T::modelType),
               field("modelPath", &T::modelPath), field("modelName", &T::modelName),
               field("similarityThreshold", &T::similarityThreshold),
               field("lastUpdated", &T::lastUpdated));
HALCYRA_RECORD(halcyra::models::RagModelPaths, "RagModelPaths", field("embedding", &T::embedding),
               field("rerank", &T::rerank), field("vision", &T::vision));
HALCYRA_RECORD(halcyra::models::RagPathsResult, "RagPathsResult", field("success", &T::success),
               field("data", &T::data), field("error", &T::error, kSkipNone));
HALCYRA_RECORD(halcyra::models::RagDeleteResult, "RagDeleteResult", field("success", &T::success),
               field("deletedPath", &T::deletedPath, kSkipNone),
               field("error", &T::error, kSkipNone));
HALCYRA_RECORD(halcyra::models::RagTargetPathResult, "RagTargetPathResult",
               field("success", &T::success), field("targetPath", &T::targetPath),
               field("error", &T::error, kSkipNone));
HALCYRA_RECORD(halcyra::models::RagStartDownloadResult, "RagStartDownloadResult",
               field("success", &T::success), field("taskId", &T::taskId),
               field("targetPath", &T::targetPath), field("error", &T::error, kSkipNone));
