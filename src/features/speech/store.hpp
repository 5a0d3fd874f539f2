// The local records of the offline speech model (voice_configs, voice_models) and of the
// translation model (translation_models): which model counts as installed (its files are looked
// at on every read), the folders they go to, and the programs they need (ffmpeg, llama.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "json/record.hpp"

namespace halcyra::app {
class App;
}
namespace halcyra::db {
class Connection;
}

namespace halcyra::speech {

inline constexpr const char* kVoiceRepoId = "glimmerwharf/SenseVoiceSmallOnnx";
inline constexpr const char* kVoiceVariant = "model_quant.onnx";
inline constexpr const char* kVoiceConfigName = "默认Voice配置";
inline constexpr const char* kTranslationRepoId = "Tencent-Hunyuan/Hy-MT2-1.8B-GGUF";
inline constexpr const char* kTranslationVariant = "Hy-MT2-1.8B-Q4_K_M.gguf";
// What the status reports as the platform (this build's own).
inline constexpr const char* kPlatformText = "linux";

struct VoiceConfigRecord {
  std::int64_t id = 0;
  std::string name;
  std::string command_path;
  std::optional<std::string> updated_at;
};

struct VoiceModelRecord {
  std::int64_t id = 0;
  std::string repo_id;
  std::string variant;
  std::string local_dir;
  std::optional<std::int64_t> prompt_content_id;
  std::optional<std::string> ai_model_id;
  bool enable_llm = false;
  bool is_downloaded = false;
  std::optional<std::string> updated_at;
};

struct FfmpegStatus {
  bool available = false;
  std::optional<std::string> path;
  std::string platform = kPlatformText;
};

struct SenseVoiceStatus {
  std::optional<VoiceConfigRecord> voice;
  std::optional<VoiceModelRecord> model;
  FfmpegStatus ffmpeg;
};

struct TranslationModelRecord {
  std::int64_t id = 0;
  std::string repo_id;
  std::string variant;
  std::string local_dir;
  std::string default_target_lang;
  bool is_downloaded = false;
  std::optional<std::string> updated_at;
};

struct LlamaStatus {
  bool available = false;
  std::optional<std::string> path;
};

struct TranslationModelStatus {
  std::optional<TranslationModelRecord> model;
  LlamaStatus llama;
};

// The replies {success, data|targetPath, error}; absent parts are left out.
struct SenseVoiceStatusReply {
  bool success = true;
  std::optional<SenseVoiceStatus> data;
  std::optional<std::string> error;
};
struct TranslationStatusReply {
  bool success = true;
  std::optional<TranslationModelStatus> data;
  std::optional<std::string> error;
};
struct TargetPathReply {
  bool success = true;
  std::optional<std::string> targetPath;
  std::optional<std::string> error;
};

// The two stores differ only in their table and in what makes a model count as installed.
enum class ModelKind { Voice, Translation };

// Speech store. Failures throw util::Error with the store's prefixed texts.
std::optional<VoiceConfigRecord> voice_config_get(db::Connection& db);
void update_voice_config_row(db::Connection& db, const std::string& name,
                             const std::string& command_path);
// The installed speech model of the default repository, or nothing; a row whose files are
// gone is reset to is_downloaded 0.
std::optional<VoiceModelRecord> voice_model_repo_get(db::Connection& db);
void set_voice_model_pipeline_config(db::Connection& db, std::optional<std::int64_t> prompt,
                                     std::optional<std::string> ai_model, bool enable_llm);

// Translation store.
std::optional<TranslationModelRecord> translation_model_repo_get(db::Connection& db);
void set_default_target_lang(db::Connection& db, const std::string& target_lang);
// local_dir joined with the trimmed variant.
std::filesystem::path translation_model_file_path(const TranslationModelRecord& record);

// Shared by both tables.
void set_installed_model(db::Connection& db, ModelKind kind, const std::string& repo_id,
                         const std::string& variant, const std::string& local_dir,
                         bool is_downloaded);
void set_install_dir_only(db::Connection& db, ModelKind kind, const std::string& repo_id,
                          const std::string& variant, const std::string& local_dir);
void clear_installed_model(db::Connection& db, ModelKind kind, const std::string& repo_id);

// "a/b c" -> "a__b_c": slashes and backslashes become "__", every character outside
// A-Z a-z 0-9 . _ - becomes "_".
std::string repo_id_to_dir_name(const std::string& repo_id);
// <data>/project/models/audio and <data>/project/models/translation.
std::filesystem::path voice_models_root(const std::filesystem::path& base);
std::filesystem::path translation_models_root(const std::filesystem::path& base);
// The model root made (0700, a failure ignored) joined with the repository's folder name.
std::string default_install_path(app::App& app, ModelKind kind, const std::string& repo_id);

// ffmpeg on PATH answering "-version" within a time limit.
FfmpegStatus probe_ffmpeg();

// The llama.cpp executable: the resource folder and the source tree, then LLAMA_CPP_BIN, then
// llama-completion and llama-cli on PATH. Throws util::Error with the not-found text.
std::filesystem::path locate_llama_cpp(app::App& app);
LlamaStatus probe_llama_cpp(app::App& app);

}  // namespace halcyra::speech

HALCYRA_RECORD(halcyra::speech::VoiceConfigRecord, "VoiceConfigRecord", field("id", &T::id),
               field("name", &T::name), field("command_path", &T::command_path),
               field("updated_at", &T::updated_at));
HALCYRA_RECORD(halcyra::speech::VoiceModelRecord, "VoiceModelRecord", field("id", &T::id),
               field("repo_id", &T::repo_id), field("variant", &T::variant),
               field("local_dir", &T::local_dir),
               field("prompt_content_id", &T::prompt_content_id),
               field("ai_model_id", &T::ai_model_id), field("enable_llm", &T::enable_llm),
               field("is_downloaded", &T::is_downloaded), field("updated_at", &T::updated_at));
HALCYRA_RECORD(halcyra::speech::FfmpegStatus, "FfmpegStatus", field("available", &T::available),
               field("path", &T::path), field("platform", &T::platform));
HALCYRA_RECORD(halcyra::speech::SenseVoiceStatus, "SenseVoiceStatus", field("voice", &T::voice),
               field("model", &T::model), field("ffmpeg", &T::ffmpeg));
HALCYRA_RECORD(halcyra::speech::TranslationModelRecord, "TranslationModelRecord",
               field("id", &T::id), field("repo_id", &T::repo_id), field("variant", &T::variant),
               field("local_dir", &T::local_dir),
               field("default_target_lang", &T::default_target_lang),
               field("is_downloaded", &T::is_downloaded), field("updated_at", &T::updated_at));
HALCYRA_RECORD(halcyra::speech::LlamaStatus, "LlamaStatus", field("available", &T::available),
               field("path", &T::path));
HALCYRA_RECORD(halcyra::speech::TranslationModelStatus, "TranslationModelStatus",
               field("model", &T::model), field("llama", &T::llama));
HALCYRA_RECORD(halcyra::speech::SenseVoiceStatusReply, "SenseVoiceStatusReply",
               field("success", &T::success), field("data", &T::data, kSkipNone),
               field("error", &T::error, kSkipNone));
HALCYRA_RECORD(halcyra::speech::TranslationStatusReply, "TranslationStatusReply",
               field("success", &T::success), field("data", &T::data, kSkipNone),
               field("error", &T::error, kSkipNone));
HALCYRA_RECORD(halcyra::speech::TargetPathReply, "TargetPathReply",
               field("success", &T::success), field("targetPath", &T::targetPath, kSkipNone),
               field("error", &T::error, kSkipNone));
