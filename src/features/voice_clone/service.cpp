#include "features/voice_clone/service.hpp"

#include <filesystem>
#include <limits>
#include <utility>

#include "app/out_of_memory.hpp"
#include "features/account/service_client.hpp"
#include "features/account/token_store.hpp"
#include "net/http/curl_transfer.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::voice_clone {

namespace {

using account::member_i64;
using account::member_string;

// A header value HTTP carries: no line breaks or other control characters but tab.
bool header_value_allowed(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::optional<std::int32_t> member_i32_low_bits(const json::Json& data, std::string_view key) {
  auto value = member_i64(data, key);
  if (!value) return std::nullopt;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*value)));
}

// The trimmed-text member under key when present, else the one under fallback_key; a
// present non-string gives none without looking further.
std::optional<std::string> member_with_fallback(const json::Json& element, std::string_view key,
                                                std::string_view fallback_key) {
  if (!element.is_object()) return std::nullopt;
  if (json::find_member(element, key)) return member_string(element, key);
  return member_string(element, fallback_key);
}

// A failed answer of the kind: success false and the text as its error.
template <class Result, class Text>
Result failure(Text&& text) {
  Result result;
  result.error = std::forward<Text>(text);
  return result;
}

}  // namespace

std::optional<std::string> normalize_server_url(const std::string& server_url) {
  std::string_view text = util::trim_unicode(server_url);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

ServiceOutcome voice_service_request(app::App& app, const json::Json& body, HttpMethod method,
                                     const std::string& base_url, const std::string& path,
                                     const std::string& failure_text,
                                     const std::optional<std::string>& access_token,
                                     long timeout_ms) {
  const std::string url = base_url + path;
  std::optional<std::string> authorization;
  if (access_token) {
    std::string_view token = util::trim_unicode(*access_token);
    if (!token.empty()) authorization = "Bearer " + std::string(token);
  }
  if (!authorization) authorization = account::AuthTokenStore::of(app).authorization_header();
  if (authorization && !header_value_allowed(*authorization))
    return {false, nullptr, "请求接口失败: Authorization 头含有 HTTP 不允许的字符"};

  net::http::TransferResult transfer;
  try {
    net::http::CurlHandle handle;
    handle.set_url(url);
    if (method == HttpMethod::Post) {
      handle.set_body(body.is_null() ? std::string() : json::dump(body));
    } else if (!body.is_null()) {
      // A GET that carries a body, as the service reads it.
      handle.set_method("GET");
      handle.set_body(json::dump(body));
    }
    handle.set_timeout_ms(std::uint32_t(timeout_ms));
    handle.add_header("Content-Type: application/json");
    // libcurl would otherwise hold back large bodies for a 100-continue answer.
    handle.add_header("Expect:");
    if (authorization) handle.add_header("Authorization: " + *authorization);
    transfer = handle.perform();
  } catch (const std::exception& e) {
    return {false, nullptr, std::string("创建 HTTP 客户端失败: ") + app::failure_text(e)};
  }
  if (transfer.code != CURLE_OK) return {false, nullptr, "请求接口失败: " + transfer.error};

  json::Json envelope;
  try {
    envelope = json::parse(transfer.body);
  } catch (const std::exception& e) {
    return {false, nullptr, std::string("解析接口响应失败: ") + app::failure_text(e)};
  }
  if (envelope.is_object()) {
    const json::Json* code = json::find_member(envelope, "code");
    bool is_200 = false;
    if (code && code->is_number_unsigned()) is_200 = code->get<std::uint64_t>() == 200;
    else if (code && code->is_number_integer()) is_200 = code->get<std::int64_t>() == 200;
    if (is_200) {
      const json::Json* data = json::find_member(envelope, "data");
      return {true, data ? *data : json::Json(nullptr), {}};
    }
    if (auto message = member_string(envelope, "message")) return {false, nullptr, *message};
  }
  return {false, nullptr, failure_text};
}

// ---- voice list --------------------------------------------------------------------------

std::vector<VoiceCloneListItem> parse_voice_list_items(const json::Json& elements) {
  std::vector<VoiceCloneListItem> items;
  if (!elements.is_array()) return items;
  items.reserve(elements.size());
  for (const json::Json& element : elements) {
    VoiceCloneListItem item;
    item.voice = account::member_text(element, "voice");
    item.voice_name = account::member_text(element, "voiceName");
    item.voice_type = account::member_text(element, "voiceType");
    item.download_url = member_with_fallback(element, "downloadUrl", "download_url");
    item.create_time = member_with_fallback(element, "createTime", "create_time");
    items.push_back(std::move(item));
  }
  return items;
}

VoiceCloneListResult voice_service_list_voices(app::App& app, const std::string& server_url,
                                               const std::optional<std::string>& voice_name,
                                               const std::optional<std::string>& voice_type) {
  auto base = normalize_server_url(server_url);
  if (!base) return {false, std::nullopt, kServerUrlEmpty};
  std::vector<std::string> params;
  auto add = [&params](const char* key, const std::optional<std::string>& value) {
    if (!value) return;
    std::string_view trimmed = util::trim_unicode(*value);
    if (trimmed.empty()) return;
    params.push_back(std::string(key) + "=" + util::percent_encode(trimmed));
  };
  add("voiceName", voice_name);
  add("voiceType", voice_type);
  std::string path = "/api/v1/glm-voice/list";
  for (std::size_t i = 0; i < params.size(); ++i) path += (i == 0 ? "?" : "&") + params[i];
  auto outcome = voice_service_request(app, nullptr, HttpMethod::Get, *base, path,
                                       "GLM 音色列表获取失败", std::nullopt);
  if (!outcome.ok) return {false, std::nullopt, outcome.error};
  std::vector<VoiceCloneListItem> items;
  if (outcome.data.is_object()) {
    if (const json::Json* list = json::find_member(outcome.data, "voiceList"))
      items = parse_voice_list_items(*list);
  }
  return {true, std::move(items), std::nullopt};
}

// ---- text to speech ----------------------------------------------------------------------

VoiceCloneTextToSpeechResult voice_service_text_to_speech(
    app::App& app, const VoiceCloneTextToSpeechRequest& request) {
  VoiceCloneTextToSpeechResult result;
  auto base = normalize_server_url(request.server_url);
  if (!base) return failure<VoiceCloneTextToSpeechResult>(kServerUrlEmpty);
  auto optional_value = [](const auto& value) {
    return value ? json::Json(*value) : json::Json(nullptr);
  };
  json::Json body = json::Json::object();
  body["model"] = request.model;
  body["input"] = request.input;
  body["voice"] = request.voice;
  body["responseFormat"] = optional_value(request.response_format);
  body["speed"] = optional_value(request.speed);
  body["volume"] = optional_value(request.volume);
  body["watermarkEnabled"] = optional_value(request.watermark_enabled);
  auto outcome = voice_service_request(app, body, HttpMethod::Post, *base, "/api/v1/glm-voice/tts",
                                       "GLM 文本转语音失败", request.access_token,
                                       kServiceAudioTimeoutMs);
  if (!outcome.ok) return failure<VoiceCloneTextToSpeechResult>(outcome.error);
  result.success = true;
  result.audio_base64 = member_string(outcome.data, "audioBase64");
  result.response_format = member_string(outcome.data, "responseFormat");
  result.content_type = member_string(outcome.data, "contentType");
  return result;
}

// ---- file upload -------------------------------------------------------------------------

std::string validate_audio_extension(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  std::string extension;
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) extension = name.substr(dot + 1);
  if (!util::is_valid_utf8(extension)) extension.clear();
  extension = util::to_ascii_lower(util::trim_unicode(extension));
  for (const char* known : {"wav", "mp3", "ogg", "m4a", "aac", "pcm"})
    if (extension == known) return extension;
  throw util::Error("不支持的音频格式: " + extension);
}

VoiceCloneUploadFileResult voice_service_upload_file(app::App& app,
                                                     const VoiceCloneUploadFileRequest& request) {
  VoiceCloneUploadFileResult result;
  auto base = normalize_server_url(request.server_url);
  if (!base) return failure<VoiceCloneUploadFileResult>(kServerUrlEmpty);
  std::string bytes;
  std::string extension;
  try {
    try {
      bytes = util::read_file(request.audio_file_path);
    } catch (const util::Error& e) {
      throw util::Error(std::string("读取音频文件失败: ") + e.what());
    }
    extension = validate_audio_extension(request.audio_file_path);
  } catch (const util::Error& e) {
    return failure<VoiceCloneUploadFileResult>(e.what());
  }
  std::string name;
  if (request.file_name) {
    name = *request.file_name;
  } else {
    std::string last = std::filesystem::path(request.audio_file_path).filename().string();
    name = !last.empty() && util::is_valid_utf8(last) ? last : "voice.wav";
  }
  std::string mime = request.mime_type ? *request.mime_type
                                       : (extension == "mp3" ? "audio/mpeg" : "audio/wav");
  json::Json body = json::Json::object();
  body["fileName"] = name;
  body["mimeType"] = mime;
  body["fileBase64"] = util::base64_encode(bytes);
  body["purpose"] = "voice-clone-input";
  bytes.clear();
  bytes.shrink_to_fit();
  auto outcome = voice_service_request(app, body, HttpMethod::Post, *base,
                                       "/api/v1/glm-file/upload", "GLM 文件上传失败",
                                       std::nullopt, kServiceAudioTimeoutMs);
  if (!outcome.ok) return failure<VoiceCloneUploadFileResult>(outcome.error);
  result.success = true;
  result.file_id = member_string(outcome.data, "fileId");
  result.object = member_string(outcome.data, "object");
  result.bytes = member_i32_low_bits(outcome.data, "bytes");
  result.created_at = member_i64(outcome.data, "createdAt");
  result.filename = member_string(outcome.data, "filename");
  result.purpose = member_string(outcome.data, "purpose");
  return result;
}

// ---- file content ------------------------------------------------------------------------

VoiceCloneGetFileContentResult voice_service_file_content(
    app::App& app, const VoiceCloneGetFileContentRequest& request) {
  VoiceCloneGetFileContentResult result;
  auto base = normalize_server_url(request.server_url);
  if (!base) return failure<VoiceCloneGetFileContentResult>(kServerUrlEmpty);
  std::string_view file_id = util::trim_unicode(request.file_id);
  if (file_id.empty()) return failure<VoiceCloneGetFileContentResult>("fileId 不能为空");
  auto outcome = voice_service_request(app, nullptr, HttpMethod::Get, *base,
                                       "/api/v1/glm-file/content/" + util::percent_encode(file_id),
                                       "GLM 文件内容获取失败", std::nullopt,
                                       kServiceAudioTimeoutMs);
  if (!outcome.ok) return failure<VoiceCloneGetFileContentResult>(outcome.error);
  result.success = true;
  result.file_id = member_string(outcome.data, "fileId");
  result.content_base64 = member_string(outcome.data, "contentBase64");
  result.content_type = member_string(outcome.data, "contentType");
  result.bytes = member_i32_low_bits(outcome.data, "bytes");
  return result;
}

// ---- voice cloning -----------------------------------------------------------------------

VoiceCloneCreateResult voice_service_clone(app::App& app, const VoiceCloneCreateRequest& request,
                                           bool text_as_empty) {
  VoiceCloneCreateResult result;
  auto base = normalize_server_url(request.server_url);
  if (!base) return failure<VoiceCloneCreateResult>(kServerUrlEmpty);
  std::string_view model = util::trim_unicode(request.model);
  if (model.empty()) return failure<VoiceCloneCreateResult>("model 不能为空");
  json::Json body = json::Json::object();
  body["voiceName"] = request.voice_name;
  body["model"] = std::string(model);
  body["input"] = request.input;
  body["fileId"] = request.file_id;
  if (request.text) body["text"] = *request.text;
  else body["text"] = text_as_empty ? json::Json("") : json::Json(nullptr);
  auto outcome = voice_service_request(app, body, HttpMethod::Post, *base,
                                       "/api/v1/glm-voice/clone", "GLM 音色复刻失败",
                                       request.access_token);
  if (!outcome.ok) return failure<VoiceCloneCreateResult>(outcome.error);
  result.success = true;
  result.voice = member_string(outcome.data, "voice");
  result.file_id = member_string(outcome.data, "fileId");
  result.file_purpose = member_string(outcome.data, "filePurpose");
  result.request_id = member_string(outcome.data, "requestId");
  return result;
}

}  // namespace halcyra::voice_clone
