// The local voice catalogue (table voice_clones): the record the commands answer, the
// payloads that change it, and the blocking steps of the catalogue commands. A step takes
// the connection the caller locked, or locks it itself, and throws util::Error (or the
// database's error) with the text the command reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "features/voice_clone/files.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::voice_clone {

struct VoiceCloneRecord {
  std::int64_t id = 0;
  std::string speaker_id;
  std::string voice;
  std::string name;
  std::string image_path;
  std::string description;
  std::vector<json::Json> tags;
  std::string gender;
  std::string age_group;
  std::vector<json::Json> usage_scenarios;
  std::string voice_quality;
  std::string visibility = "private";
  std::string language = "cn";
  std::vector<json::Json> model_types;
  bool denoise_enabled = false;
  std::string source_audio_path;
  double source_audio_duration_sec = 0;
  std::string demo_audio_url;
  std::string resource_id;
  std::string status = "draft";
  std::string error_message;
  std::string created_at;
  std::string updated_at;
};

// Payloads of the catalogue commands.
struct VoiceCloneCreatePayload {
  std::string server_url;
  std::optional<std::string> access_token;
  std::string name;
  std::string model;
  std::string uploaded_file_id;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> gender;
  std::optional<std::string> age_group;
  std::optional<std::vector<std::string>> usage_scenarios;
  std::optional<std::string> voice_quality;
  std::optional<std::string> visibility;
  std::optional<std::string> language;
  std::optional<std::vector<std::int64_t>> model_types;
  std::optional<bool> enable_audio_denoise;
  double audio_duration_sec = 0;
  VoiceCloneBinaryFilePayload audio_file;
  std::optional<VoiceCloneBinaryFilePayload> image_file;
};

struct VoiceCloneUploadPayload {
  std::string server_url;
  VoiceCloneBinaryFilePayload audio_file;
};

struct VoiceCloneListPayload {
  std::optional<std::int64_t> limit;
};

struct VoiceCloneRemoteListPayload {
  std::string server_url;
};

struct VoiceCloneDeletePayload {
  std::string speaker_id;
};

struct VoiceCloneUpdatePayload {
  std::string speaker_id;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> gender;
  std::optional<std::string> age_group;
  std::optional<std::vector<std::string>> usage_scenarios;
  std::optional<std::string> voice_quality;
  std::optional<std::string> visibility;
  std::optional<std::string> language;
  std::optional<std::string> status;
  std::optional<std::string> error_message;
};

struct VoiceCloneSynthesisPayload {
  std::string server_url;
  std::string project_path;
  std::string model;
  std::string input;
  std::string voice;
  std::optional<std::string> access_token;
  std::optional<std::string> response_format;
  std::optional<double> speed;
  std::optional<double> volume;
  std::optional<bool> watermark_enabled;
};

// What the creation hands from its local preparation to the service call.
struct PreparedClone {
  std::string record_id;
  std::string server_url;
  std::string access_token;
  std::string voice_name;
  std::string model;
  std::string input;
  std::string file_id;
};

// What the upload hands from its local preparation to the service call.
struct PreparedUpload {
  std::string server_url;
  std::string audio_file_path;
  std::string file_name;
  std::string mime_type;
};

struct SynthesizedAudio {
  std::string voice;
  std::string audio_path;
  std::string response_format;
  std::string content_type;
  std::string file_name;
  std::string created_at;
};

// A row as the simple store lists it.
struct SimpleVoiceClone {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> voice_path;
  std::string created_at;
};

// A cloned voice offered for synthesis.
struct ClonedVoiceItem {
  std::string voice;
  std::string voice_name;
  std::string voice_type;
  std::string download_url;
  std::string create_time;
  std::string image_path;
};

// The list stored in tags, usage_scenarios and model_types; unreadable text gives none.
std::vector<json::Json> parse_json_array_text(const std::optional<std::string>& text);
// Throws QueryReturnedNoRows ("Query returned no rows") when no row has the id.
VoiceCloneRecord load_voice_clone_by_speaker_id(db::Connection& db, const std::string& speaker_id);
// Newest first, limit already clamped by the caller.
std::vector<VoiceCloneRecord> query_voice_clone_records(db::Connection& db, std::int64_t limit);
std::vector<VoiceCloneRecord> query_successful_voice_clone_records(db::Connection& db);

// Checks the payload, stores sample and picture, inserts the row in "training". Locks the
// database for the insert only.
PreparedClone prepare_voice_clone(const std::filesystem::path& data_dir,
                                  const VoiceCloneCreatePayload& payload);
// Writes the preview audio and moves the row to "success" under the voice id.
VoiceCloneRecord finish_voice_clone(const std::filesystem::path& data_dir,
                                    const std::string& voice_id, const std::string& resource_id,
                                    const std::string& record_id,
                                    const std::optional<std::string>& demo_content,
                                    const std::optional<std::string>& content_type);
// Moves the row to "failed" with the text; failures are swallowed.
void mark_voice_clone_failed(const std::string& failure, const std::string& record_id) noexcept;

PreparedUpload prepare_voice_upload(const std::filesystem::path& data_dir,
                                    const VoiceCloneUploadPayload& payload);

VoiceCloneRecord update_voice_clone_record(db::Connection& db,
                                           const VoiceCloneUpdatePayload& payload);
// Removes the voice's files that lie in the voice folders, then its row.
void remove_voice_clone(db::Connection& db, const std::filesystem::path& data_dir,
                        const std::string& speaker_id);

SynthesizedAudio save_synthesized_audio(const std::string& project_path, const std::string& voice,
                                        const std::optional<std::string>& payload_format,
                                        const std::string& audio_base64,
                                        const std::optional<std::string>& service_format,
                                        const std::optional<std::string>& content_type);
// Deletes a synthesis file; paths of any other form are left in place.
void delete_synthesis_audio(const std::string& audio_path);

// The simple store.
std::string insert_simple_voice_clone(db::Connection& db, const std::string& name,
                                      const std::optional<std::string>& voice_path);
void delete_voice_clone_row(db::Connection& db, const std::string& id);
std::vector<SimpleVoiceClone> list_simple_voice_clones(db::Connection& db);

}  // namespace halcyra::voice_clone

HALCYRA_RECORD(halcyra::voice_clone::VoiceCloneRecord, "VoiceCloneRecord",
               field("id", &T::id), field("speakerId", &T::speaker_id), field("voice", &T::voice),
               field("name", &T::name), field("imagePath", &T::image_path),
               field("description", &T::description), field("tags", &T::tags),
               field("gender", &T::gender), field("ageGroup", &T::age_group),
               field("usageScenarios", &T::usage_scenarios),
               field("voiceQuality", &T::voice_quality), field("visibility", &T::visibility),
               field("language", &T::language), field("modelTypes", &T::model_types),
               field("denoiseEnabled", &T::denoise_enabled),
               field("sourceAudioPath", &T::source_audio_path),
               field("sourceAudioDurationSec", &T::source_audio_duration_sec),
               field("demoAudioUrl", &T::demo_audio_url), field("resourceId", &T::resource_id),
               field("status", &T::status), field("errorMessage", &T::error_message),
               field("createdAt", &T::created_at), field("updatedAt", &T::updated_at));
HALCYRA_RECORD(halcyra::voice_clone::VoiceCloneCreatePayload, "VoiceCloneCreatePayload",
               field("serverUrl", &T::server_url), field("accessToken", &T::access_token),
               field("name", &T::name), field("model", &T::model),
               field("uploadedFileId", &T::uploaded_file_id),
               field("description", &T::description), field("tags", &T::tags),
               field("gender", &T::gender), field("ageGroup", &T::age_group),
               field("usageScenarios", &T::usage_scenarios),
               field("voiceQuality", &T::voice_quality), field("visibility", &T::visibility),
               field("language", &T::language), field("modelTypes", &T::model_types),
               field("enableAudioDenoise", &T::enable_audio_denoise),
               field("audioDurationSec", &T::audio_duration_sec),
               field("audioFile", &T::audio_file), field("imageFile", &T::image_file));
HALCYRA_RECORD(halcyra::voice_clone::VoiceCloneUploadPayload, "VoiceCloneUploadPayload",
               field("serverUrl", &T::server_url), field("audioFile", &T::audio_file));
HALCYRA_RECORD(halcyra::voice_clone::VoiceCloneListPayload, "VoiceCloneListPayload",
               field("limit", &T::limit));
HALCYRA_RECORD(halcyra::voice_clone::VoiceCloneRemoteListPayload, "VoiceCloneRemoteListPayload",
               field("serverUrl", &T::server_url));
HALCYRA_RECORD(halcyra::voice_clone::VoiceCloneDeletePayload, "VoiceCloneDeletePayload",
               field("speakerId", &T::speaker_id));
HALCYRA_RECORD(halcyra::voice_clone::VoiceCloneUpdatePayload, "VoiceCloneUpdatePayload",
               field("speakerId", &T::speaker_id), field("description", &T::description),
               field("tags", &T::tags), field("gender", &T::gender),
               field("ageGroup", &T::age_group), field("usageScenarios", &T::usage_scenarios),
               field("voiceQuality", &T::voice_quality), field("visibility", &T::visibility),
               field("language", &T::language), field("status", &T::status),
               field("errorMessage", &T::error_message));
HALCYRA_RECORD(halcyra::voice_clone::VoiceCloneSynthesisPayload, "VoiceCloneSynthesisPayload",
               field("serverUrl", &T::server_url), field("projectPath", &T::project_path),
               field("model", &T::model), field("input", &T::input), field("voice", &T::voice),
               field("accessToken", &T::access_token),
               field("responseFormat", &T::response_format), field("speed", &T::speed),
               field("volume", &T::volume), field("watermarkEnabled", &T::watermark_enabled));
HALCYRA_RECORD(halcyra::voice_clone::PreparedClone, "PreparedClone",
               field("recordId", &T::record_id), field("serverUrl", &T::server_url),
               field("accessToken", &T::access_token), field("voiceName", &T::voice_name),
               field("model", &T::model), field("input", &T::input), field("fileId", &T::file_id));
HALCYRA_RECORD(halcyra::voice_clone::PreparedUpload, "PreparedUpload",
               field("serverUrl", &T::server_url), field("audioFilePath", &T::audio_file_path),
               field("fileName", &T::file_name), field("mimeType", &T::mime_type));
HALCYRA_RECORD(halcyra::voice_clone::SynthesizedAudio, "SynthesizedAudio",
               field("voice", &T::voice), field("audioPath", &T::audio_path),
               field("responseFormat", &T::response_format),
               field("contentType", &T::content_type), field("fileName", &T::file_name),
               field("createdAt", &T::created_at));
HALCYRA_RECORD(halcyra::voice_clone::SimpleVoiceClone, "SimpleVoiceClone", field("id", &T::id),
               field("name", &T::name), field("voice_path", &T::voice_path),
               field("created_at", &T::created_at));
HALCYRA_RECORD(halcyra::voice_clone::ClonedVoiceItem, "ClonedVoiceItem",
               field("voice", &T::voice), field("voiceName", &T::voice_name),
               field("voiceType", &T::voice_type), field("downloadUrl", &T::download_url),
               field("createTime", &T::create_time), field("imagePath", &T::image_path));
