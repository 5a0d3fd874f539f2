// The remote voice service: one request road with its envelope {code, data, message}, the
// address rule, and the five operations the voice commands relay (voice list, text to speech,
// file upload, file content, voice cloning). The service's address comes with every payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::voice_clone {

// Upper bounds of one service exchange: JSON calls, and the calls that carry audio.
inline constexpr long kServiceJsonTimeoutMs = 60'000;
inline constexpr long kServiceAudioTimeoutMs = 300'000;

enum class HttpMethod { Get, Post };

struct ServiceOutcome {
  bool ok = false;
  json::Json data;    // the envelope's data (null when absent) when ok
  std::string error;  // the failure text otherwise
};

// Trimmed (Unicode white space), trailing "/" removed; none when nothing is left.
std::optional<std::string> normalize_server_url(const std::string& server_url);
inline constexpr const char* kServerUrlEmpty = "serverUrl 不能为空";

// One exchange with the service. A body of JSON null sends none. The payload's token wins
// when it is not blank; otherwise the signed-in user's header is sent, if any.
ServiceOutcome voice_service_request(app::App& app, const json::Json& body, HttpMethod method,
                                     const std::string& base_url, const std::string& path,
                                     const std::string& failure_text,
                                     const std::optional<std::string>& access_token,
                                     long timeout_ms = kServiceJsonTimeoutMs);

// ---- voice list --------------------------------------------------------------------------

struct VoiceCloneListRequest {
  std::string server_url;
  std::optional<std::string> voice_name;
  std::optional<std::string> voice_type;
};

struct VoiceCloneListItem {
  std::string voice;
  std::string voice_name;
  std::string voice_type;
  std::optional<std::string> download_url;
  std::optional<std::string> create_time;
};

struct VoiceCloneListResult {
  bool success = false;
  std::optional<std::vector<VoiceCloneListItem>> voice_list;
  std::optional<std::string> error;
};

std::vector<VoiceCloneListItem> parse_voice_list_items(const json::Json& elements);
VoiceCloneListResult voice_service_list_voices(app::App& app, const std::string& server_url,
                                               const std::optional<std::string>& voice_name,
                                               const std::optional<std::string>& voice_type);

// ---- text to speech ----------------------------------------------------------------------

struct VoiceCloneTextToSpeechRequest {
  std::string server_url;
  std::string model;
  std::string input;
  std::string voice;
  std::optional<std::string> response_format;
  std::optional<double> speed;
  std::optional<double> volume;
  std::optional<bool> watermark_enabled;
  std::optional<std::string> access_token;
};

struct VoiceCloneTextToSpeechResult {
  bool success = false;
  std::optional<std::string> audio_base64;
  std::optional<std::string> response_format;
  std::optional<std::string> content_type;
  std::optional<std::string> error;
};

VoiceCloneTextToSpeechResult voice_service_text_to_speech(
    app::App& app, const VoiceCloneTextToSpeechRequest& request);

// ---- file upload -------------------------------------------------------------------------

struct VoiceCloneUploadFileRequest {
  std::string server_url;
  std::string audio_file_path;
  std::optional<std::string> file_name;
  std::optional<std::string> mime_type;
};

struct VoiceCloneUploadFileResult {
  bool success = false;
  std::optional<std::string> file_id;
  std::optional<std::string> object;
  std::optional<std::int32_t> bytes;
  std::optional<std::int64_t> created_at;
  std::optional<std::string> filename;
  std::optional<std::string> purpose;
  std::optional<std::string> error;
};

// The lower-cased extension when it is one the service takes; throws util::Error otherwise.
std::string validate_audio_extension(const std::string& path);
VoiceCloneUploadFileResult voice_service_upload_file(app::App& app,
                                                     const VoiceCloneUploadFileRequest& request);

// ---- file content ------------------------------------------------------------------------

struct VoiceCloneGetFileContentRequest {
  std::string server_url;
  std::string file_id;
};

struct VoiceCloneGetFileContentResult {
  bool success = false;
  std::optional<std::string> file_id;
  std::optional<std::string> content_base64;
  std::optional<std::string> content_type;
  std::optional<std::int32_t> bytes;
  std::optional<std::string> error;
};

VoiceCloneGetFileContentResult voice_service_file_content(
    app::App& app, const VoiceCloneGetFileContentRequest& request);

// ---- voice cloning -----------------------------------------------------------------------

struct VoiceCloneCreateRequest {
  std::string server_url;
  std::string voice_name;
  std::string model;
  std::string input;
  std::string file_id;
  std::optional<std::string> text;
  std::optional<std::string> access_token;
};

struct VoiceCloneCreateResult {
  bool success = false;
  std::optional<std::string> voice;
  std::optional<std::string> file_id;
  std::optional<std::string> file_purpose;
  std::optional<std::string> request_id;
  std::optional<std::string> error;
};

// text_as_empty sends "text" as "" instead of null when none is given (the catalogue's
// creation command does so).
VoiceCloneCreateResult voice_service_clone(app::App& app, const VoiceCloneCreateRequest& request,
                                           bool text_as_empty = false);

}  // namespace halcyra::voice_clone

HALCYRA_RECORD(halcyra::voice_clone::VoiceCloneListRequest, "VoiceCloneListRequest",
               field("serverUrl", &T::server_url), field("voiceName", &T::voice_name),
               field("voiceType", &T::voice_type));
HALCYRA_RECORD(halcyra::voice_clone::VoiceCloneListItem, "VoiceCloneListItem",
               field("voice", &T::voice), field("voiceName", &T::voice_name),
               field("voiceType", &T::voice_type), field("downloadUrl", &T::download_url),
               field("createTime", &T::create_time));
HALCYRA_RECORD(halcyra::voice_clone::VoiceCloneListResult, "VoiceCloneListResult",
               field("success", &T::success), field("voiceList", &T::voice_list),
               field("error", &T::error));
HALCYRA_RECORD(halcyra::voice_clone::VoiceCloneTextToSpeechRequest, "VoiceCloneTextToSpeechRequest",
               field("serverUrl", &T::server_url), field("model", &T::model),
               field("input", &T::input), field("voice", &T::voice),
               field("responseFormat", &T::response_format), field("speed", &T::speed),
               field("volume", &T::volume), field("watermarkEnabled", &T::watermark_enabled),
               field("access_token", &T::access_token));
HALCYRA_RECORD(halcyra::voice_clone::VoiceCloneTextToSpeechResult, "VoiceCloneTextToSpeechResult",
               field("success", &T::success), field("audioBase64", &T::audio_base64),
               field("responseFormat", &T::response_format),
               field("contentType", &T::content_type), field("error", &T::error));
HALCYRA_RECORD(halcyra::voice_clone::VoiceCloneUploadFileRequest, "VoiceCloneUploadFileRequest",
               field("serverUrl", &T::server_url), field("audioFilePath", &T::audio_file_path),
               field("fileName", &T::file_name), field("mimeType", &T::mime_type));
HALCYRA_RECORD(halcyra::voice_clone::VoiceCloneUploadFileResult, "VoiceCloneUploadFileResult",
               field("success", &T::success), field("fileId", &T::file_id),
               field("object", &T::object), field("bytes", &T::bytes),
               field("createdAt", &T::created_at), field("filename", &T::filename),
               field("purpose", &T::purpose), field("error", &T::error));
HALCYRA_RECORD(halcyra::voice_clone::VoiceCloneGetFileContentRequest,
               "VoiceCloneGetFileContentRequest", field("serverUrl", &T::server_url),
               field("fileId", &T::file_id));
HALCYRA_RECORD(halcyra::voice_clone::VoiceCloneGetFileContentResult,
               "VoiceCloneGetFileContentResult", field("success", &T::success),
               field("fileId", &T::file_id), field("contentBase64", &T::content_base64),
               field("contentType", &T::content_type), field("bytes", &T::bytes),
               field("error", &T::error));
HALCYRA_RECORD(halcyra::voice_clone::VoiceCloneCreateRequest, "VoiceCloneCreateRequest",
               field("serverUrl", &T::server_url), field("voiceName", &T::voice_name),
               field("model", &T::model), field("input", &T::input),
               field("fileId", &T::file_id), field("text", &T::text),
               field("access_token", &T::access_token));
HALCYRA_RECORD(halcyra::voice_clone::VoiceCloneCreateResult, "VoiceCloneCreateResult",
               field("success", &T::success), field("voice", &T::voice),
               field("fileId", &T::file_id), field("filePurpose", &T::file_purpose),
               field("requestId", &T::request_id), field("error", &T::error));
