#include "features/voice_clone/catalogue.hpp"

#include <chrono>
#include <ctime>
#include <system_error>

#include "app/out_of_memory.hpp"
#include "db/database.hpp"
#include "db/statement.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace halcyra::voice_clone {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRecordColumns =
    "rowid, speaker_id, voice, name, image_path, description, tags, gender, age_group, "
    "usage_scenarios, voice_quality, visibility, language, model_types, denoise_enabled, "
    "source_audio_path, source_audio_duration_sec, demo_audio_url, resource_id, status, "
    "error_message, created_at, updated_at";

std::string text_or(const db::Row& row, int index, const char* fallback = "") {
  auto value = row.get<std::optional<std::string>>(index);
  return value ? *value : std::string(fallback);
}

VoiceCloneRecord voice_clone_row_to_record(const db::Row& row) {
  VoiceCloneRecord r;
  r.id = row.get<std::int64_t>(0);
  r.speaker_id = text_or(row, 1);
  r.voice = text_or(row, 2);
  r.name = row.get<std::string>(3);
  r.image_path = text_or(row, 4);
  r.description = text_or(row, 5);
  r.tags = parse_json_array_text(row.get<std::optional<std::string>>(6));
  r.gender = text_or(row, 7);
  r.age_group = text_or(row, 8);
  r.usage_scenarios = parse_json_array_text(row.get<std::optional<std::string>>(9));
  r.voice_quality = text_or(row, 10);
  r.visibility = text_or(row, 11, "private");
  r.language = text_or(row, 12, "cn");
  r.model_types = parse_json_array_text(row.get<std::optional<std::string>>(13));
  r.denoise_enabled = row.get<std::int64_t>(14) != 0;
  r.source_audio_path = text_or(row, 15);
  r.source_audio_duration_sec = row.get<std::optional<double>>(16).value_or(0.0);
  r.demo_audio_url = text_or(row, 17);
  r.resource_id = text_or(row, 18);
  r.status = text_or(row, 19, "draft");
  r.error_message = text_or(row, 20);
  r.created_at = row.get<std::string>(21);
  r.updated_at = row.get<std::string>(22);
  return r;
}

std::vector<VoiceCloneRecord> query_records(db::Connection& db, const std::string& sql,
                                            std::optional<std::int64_t> limit) {
  db::Statement statement = db.prepare(sql);
  if (limit) statement.bind(1, *limit);
  return statement.query_map(voice_clone_row_to_record);
}

template <class Items>
std::string json_array_text(const std::optional<Items>& items) {
  json::Json array = json::Json::array();
  if (items)
    for (const auto& item : *items) array.push_back(item);
  return json::dump(array);
}

bool is_blank(std::string_view text) { return util::trim_unicode(text).empty(); }

std::string utc_stamp_for_file_name(std::chrono::system_clock::time_point now) {
  // 2025-03-04T05-06-07.089Z: the RFC 3339 form with "-" in place of ":".
  std::string text = util::format_rfc3339_millis_z(now);
  for (char& c : text)
    if (c == ':') c = '-';
  return text;
}

}  // namespace

std::vector<json::Json> parse_json_array_text(const std::optional<std::string>& text) {
  if (!text) return {};
  try {
    json::Json value = json::parse(*text);
    if (value.is_array()) return std::vector<json::Json>(value.begin(), value.end());
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
  }
  return {};
}

VoiceCloneRecord load_voice_clone_by_speaker_id(db::Connection& db, const std::string& speaker_id) {
  db::Statement statement = db.prepare(std::string("SELECT ") + kRecordColumns +
                                       " FROM voice_clones WHERE speaker_id = ?1 LIMIT 1");
  statement.bind(1, speaker_id);
  return statement.query_row(voice_clone_row_to_record);
}

std::vector<VoiceCloneRecord> query_voice_clone_records(db::Connection& db, std::int64_t limit) {
  return query_records(db,
                       std::string("SELECT ") + kRecordColumns +
                           " FROM voice_clones ORDER BY created_at DESC LIMIT ?1",
                       limit);
}

std::vector<VoiceCloneRecord> query_successful_voice_clone_records(db::Connection& db) {
  return query_records(db,
                       std::string("SELECT ") + kRecordColumns +
                           " FROM voice_clones WHERE status = 'success' ORDER BY created_at DESC "
                           "LIMIT 200",
                       std::nullopt);
}

PreparedClone prepare_voice_clone(const fs::path& data_dir,
                                  const VoiceCloneCreatePayload& payload) {
  if (is_blank(payload.server_url)) throw util::Error("serverUrl 不能为空");
  if (is_blank(payload.name)) throw util::Error("名称不能为空");
  if (is_blank(payload.uploaded_file_id)) throw util::Error("请先上传音频并获取 file_id");
  if (is_blank(payload.model)) throw util::Error("请选择克隆大模型");
  if (!(payload.audio_duration_sec >= 3 && payload.audio_duration_sec <= 30))
    throw util::Error("GLM 音色克隆音频时长必须在 3 到 30 秒之间");

  VoiceCloneDirs dirs = voice_clone_dirs(data_dir);
  std::string id = new_short_id();
  fs::path sample = save_base64_file(payload.audio_file, dirs.source_dir, id, "wav");
  PreparedAudio prepared = ensure_clone_audio_format(sample, dirs.source_dir, id);
  check_upload_size(prepared.path);
  std::string image_path;
  if (payload.image_file && !is_blank(payload.image_file->base64))
    image_path = util::path_text(save_base64_file(*payload.image_file, dirs.image_dir, id, "png"));

  std::string name(util::trim_unicode(payload.name));
  std::string language = payload.language.value_or("cn");
  db::with_database([&](db::Connection& db) {
    db.execute(
        "INSERT INTO voice_clones(speaker_id, voice, name, image_path, description, tags, gender, "
        "age_group, usage_scenarios, voice_quality, visibility, language, model_types, "
        "denoise_enabled, source_audio_path, source_audio_duration_sec, status) VALUES (?1, '', "
        "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, 'training')",
        id, name, image_path, payload.description.value_or(""), json_array_text(payload.tags),
        payload.gender.value_or(""), payload.age_group.value_or(""),
        json_array_text(payload.usage_scenarios), payload.voice_quality.value_or(""),
        payload.visibility.value_or("private"), language, json_array_text(payload.model_types),
        std::int64_t(payload.enable_audio_denoise.value_or(false) ? 1 : 0),
        util::path_text(prepared.path), payload.audio_duration_sec);
  });

  std::string_view server = util::trim_unicode(payload.server_url);
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return PreparedClone{id,
                       std::string(server),
                       payload.access_token.value_or(""),
                       remote_voice_name(payload.name, id),
                       std::string(util::trim_unicode(payload.model)),
                       voice_preview_text(language, payload.name),
                       std::string(util::trim_unicode(payload.uploaded_file_id))};
}

VoiceCloneRecord finish_voice_clone(const fs::path& data_dir, const std::string& voice_id,
                                    const std::string& resource_id, const std::string& record_id,
                                    const std::optional<std::string>& demo_content,
                                    const std::optional<std::string>& content_type) {
  VoiceCloneDirs dirs = voice_clone_dirs(data_dir);
  std::string extension = audio_extension_for_format(content_type.value_or("audio/wav"));
  fs::path path = dirs.clone_dir / (sanitize_file_stem(voice_id) + "_demo." + extension);
  std::string bytes;
  try {
    bytes = util::base64_decode(strip_base64_head(demo_content.value_or("")));
  } catch (const util::Error& e) {
    throw util::Error(std::string("解析试听音频失败: ") + e.what());
  }
  try {
    util::write_file(path, bytes, true);
  } catch (const util::Error& e) {
    throw util::Error(std::string("保存试听音频失败: ") + e.what());
  }
  std::string path_text = util::path_text(path);
  return db::with_database([&](db::Connection& db) {
    db.execute(
        "UPDATE voice_clones SET speaker_id = ?1, voice = ?2, source_audio_path = ?3, "
        "demo_audio_url = ?4, resource_id = ?5, status = 'success', error_message = '', "
        "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE speaker_id = ?6",
        voice_id, voice_id, path_text, path_text, resource_id, record_id);
    return load_voice_clone_by_speaker_id(db, voice_id);
  });
}

void mark_voice_clone_failed(const std::string& failure, const std::string& record_id) noexcept {
  try {
    db::with_database([&](db::Connection& db) {
      db.execute(
          "UPDATE voice_clones SET status = 'failed', error_message = ?1 WHERE speaker_id = ?2",
          failure, record_id);
    });
  } catch (...) {
    // The reply already carries the failure; a marker that cannot be written changes nothing.
  }
}

PreparedUpload prepare_voice_upload(const fs::path& data_dir,
                                    const VoiceCloneUploadPayload& payload) {
  if (is_blank(payload.server_url)) throw util::Error("serverUrl 不能为空");
  if (is_blank(payload.audio_file.base64)) throw util::Error("请先上传或录制音频");
  VoiceCloneDirs dirs = voice_clone_dirs(data_dir);
  std::string id = new_short_id();
  fs::path sample = save_base64_file(payload.audio_file, dirs.source_dir, id, "wav");
  PreparedAudio prepared = ensure_clone_audio_format(sample, dirs.source_dir, id);
  check_upload_size(prepared.path);
  std::string file_name = util::path_text(prepared.path.filename());
  if (file_name.empty()) file_name = "voice.wav";
  return PreparedUpload{payload.server_url, util::path_text(prepared.path), file_name,
                        prepared.format == "mp3" ? "audio/mpeg" : "audio/wav"};
}

VoiceCloneRecord update_voice_clone_record(db::Connection& db,
                                           const VoiceCloneUpdatePayload& payload) {
  db.execute(
      "UPDATE voice_clones SET description = ?1, tags = ?2, gender = ?3, age_group = ?4, "
      "usage_scenarios = ?5, voice_quality = ?6, visibility = ?7, language = ?8, status = ?9, "
      "error_message = ?10, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE speaker_id = "
      "?11",
      payload.description.value_or(""), json_array_text(payload.tags),
      payload.gender.value_or(""), payload.age_group.value_or(""),
      json_array_text(payload.usage_scenarios), payload.voice_quality.value_or(""),
      payload.visibility.value_or("private"), payload.language.value_or("cn"),
      payload.status.value_or("draft"), payload.error_message.value_or(""), payload.speaker_id);
  return load_voice_clone_by_speaker_id(db, payload.speaker_id);
}

void remove_voice_clone(db::Connection& db, const fs::path& data_dir,
                        const std::string& speaker_id) {
  VoiceCloneRecord record = load_voice_clone_by_speaker_id(db, speaker_id);
  for (const std::string* path :
       {&record.image_path, &record.source_audio_path, &record.demo_audio_url})
    if (!path->empty()) remove_voice_file(data_dir, *path);
  db.execute("DELETE FROM voice_clones WHERE speaker_id = ?1", speaker_id);
}

SynthesizedAudio save_synthesized_audio(const std::string& project_path, const std::string& voice,
                                        const std::optional<std::string>& payload_format,
                                        const std::string& audio_base64,
                                        const std::optional<std::string>& service_format,
                                        const std::optional<std::string>& content_type) {
  if (is_blank(project_path)) throw util::Error("projectPath 不能为空");
  std::string type = content_type.value_or("audio/wav");
  std::string format = service_format ? *service_format : payload_format.value_or("wav");
  std::string extension = audio_extension_for_format(type);
  fs::path folder = fs::path(project_path) / "Assets" / "Audio";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error)
    throw util::Error("创建项目音频目录失败: " + util::os_error_text(error));
  std::string file_name = sanitize_file_stem(voice) + "_" +
                          utc_stamp_for_file_name(std::chrono::system_clock::now()) + "." +
                          extension;
  fs::path path = folder / file_name;
  std::string bytes;
  try {
    bytes = util::base64_decode(strip_base64_head(audio_base64));
  } catch (const util::Error& e) {
    throw util::Error(std::string("解析合成音频失败: ") + e.what());
  }
  try {
    util::replace_file_atomically(path, bytes);
  } catch (const util::Error& e) {
    throw util::Error(std::string("写入合成音频失败: ") + e.what());
  }
  return SynthesizedAudio{voice,     util::path_text(path), format, type, file_name,
                          util::format_rfc3339_utc_offset(std::chrono::system_clock::now())};
}

void delete_synthesis_audio(const std::string& audio_path) {
  // The file as named: deleting "a.wav " never deletes "a.wav".
  std::string given = util::name_as_given(audio_path);
  if (given.empty()) throw util::Error("音频路径不能为空");
  fs::path path{given};
  if (!is_synthesis_audio_path(path)) return;
  std::error_code ignored;
  if (fs::is_regular_file(fs::symlink_status(path, ignored))) fs::remove(path, ignored);
}

std::string insert_simple_voice_clone(db::Connection& db, const std::string& name,
                                      const std::optional<std::string>& voice_path) {
  std::string id = new_short_id();
  db.execute(
      "INSERT INTO voice_clones (speaker_id, name, voice_path, source_audio_path) VALUES (?1, "
      "?2, ?3, ?3)",
      id, name, voice_path);
  return id;
}

void delete_voice_clone_row(db::Connection& db, const std::string& id) {
  db.execute("DELETE FROM voice_clones WHERE id = ?1", id);
}

std::vector<SimpleVoiceClone> list_simple_voice_clones(db::Connection& db) {
  db::Statement statement = db.prepare(
      "SELECT rowid, name, voice_path, created_at FROM voice_clones ORDER BY created_at DESC");
  return statement.query_map([](const db::Row& row) {
    return SimpleVoiceClone{row.get<std::int64_t>(0), row.get<std::string>(1),
                            row.get<std::optional<std::string>>(2), row.get<std::string>(3)};
  });
}

}  // namespace halcyra::voice_clone
