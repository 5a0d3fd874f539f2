#include "features/voice_clone/commands.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "db/database.hpp"
#include "db/job.hpp"
#include "features/db_client/reply.hpp"
#include "features/voice_clone/catalogue.hpp"
#include "features/voice_clone/service.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::voice_clone {

namespace {

using db_client::db_client_error_reply;

json::Json voice_clone_ok_reply(json::Json data) {
  return db_client::db_client_ok_reply(std::move(data));
}

json::Json success_object() {
  json::Json data = json::Json::object();
  data["success"] = true;
  return data;
}

// A catalogue step as blocking work: its value as the success reply, its failure text
// (or the failed task's) as the error reply.
template <class Work>
json::Json run_step(app::App& app, Work work) {
  return db_client::run_db_client_blocking(
      app, [work = std::move(work)]() mutable { return voice_clone_ok_reply(work()); });
}

// The same with the main database locked around the step.
template <class Work>
json::Json run_catalogue_step(app::App& app, Work work) {
  return run_step(app, [work = std::move(work)]() mutable {
    return db::with_database([&](db::Connection& db) { return work(db); });
  });
}

bool is_success(const json::Json& reply) {
  const json::Json* success = json::find_member(reply, "success");
  return success && success->is_boolean() && success->get<bool>();
}

// ---- relays ------------------------------------------------------------------------------

json::Json voice_clone_list_relay(ipc::Call& call, const VoiceCloneListRequest& payload) {
  return json::encode(voice_service_list_voices(call.app, payload.server_url, payload.voice_name,
                                                payload.voice_type));
}

json::Json voice_clone_tts_relay(ipc::Call& call, const VoiceCloneTextToSpeechRequest& payload) {
  return json::encode(voice_service_text_to_speech(call.app, payload));
}

json::Json voice_clone_upload_relay(ipc::Call& call, const VoiceCloneUploadFileRequest& payload) {
  return json::encode(voice_service_upload_file(call.app, payload));
}

json::Json voice_clone_create_relay(ipc::Call& call, const VoiceCloneCreateRequest& payload) {
  return json::encode(voice_service_clone(call.app, payload));
}

json::Json voice_clone_file_content_relay(ipc::Call& call,
                                          const VoiceCloneGetFileContentRequest& payload) {
  return json::encode(voice_service_file_content(call.app, payload));
}

// ---- catalogue ---------------------------------------------------------------------------

json::Json voice_clone_list(ipc::Call& call, const std::optional<VoiceCloneListPayload>& payload) {
  std::int64_t limit = 50;
  if (payload && payload->limit) limit = std::clamp<std::int64_t>(*payload->limit, 1, 200);
  return run_catalogue_step(call.app, [limit](db::Connection& db) {
    return json::encode(query_voice_clone_records(db, limit));
  });
}

json::Json voice_clone_list_official_voices(ipc::Call& call,
                                            const VoiceCloneRemoteListPayload& payload) {
  auto result = voice_service_list_voices(call.app, payload.server_url, std::nullopt, "OFFICIAL");
  if (!result.success) return db_client_error_reply(result.error.value_or("获取官方音色列表失败"));
  return voice_clone_ok_reply(
      json::encode(result.voice_list.value_or(std::vector<VoiceCloneListItem>{})));
}

// The address is read for the payload's shape; the list comes from the catalogue alone.
json::Json voice_clone_list_cloned_voices(ipc::Call& call, const VoiceCloneRemoteListPayload&) {
  json::Json reply = run_catalogue_step(call.app, [](db::Connection& db) {
    return json::encode(query_successful_voice_clone_records(db));
  });
  if (!is_success(reply)) return reply;
  std::vector<ClonedVoiceItem> items;
  const json::Json* records = json::find_member(reply, "data");
  if (records && records->is_array()) {
    auto text = [](const json::Json& record, std::string_view key) {
      const json::Json* value = json::find_member(record, key);
      return value && value->is_string() ? value->get<std::string>() : std::string();
    };
    for (const json::Json& record : *records) {
      std::string voice = text(record, "voice");
      if (voice.empty()) continue;
      items.push_back({voice, text(record, "name"), "PRIVATE", text(record, "demoAudioUrl"),
                       text(record, "createdAt"), text(record, "imagePath")});
    }
  }
  return voice_clone_ok_reply(json::encode(items));
}

json::Json voice_clone_upload_file(ipc::Call& call, const VoiceCloneUploadPayload& payload) {
  std::filesystem::path data_dir = call.app.paths().data_dir();
  json::Json local = run_step(call.app, [data_dir, payload]() {
    return json::encode(prepare_voice_upload(data_dir, payload));
  });
  if (!is_success(local)) return local;
  const json::Json& data = local["data"];
  VoiceCloneUploadFileRequest request{data.value("serverUrl", std::string()),
                                      data.value("audioFilePath", std::string()),
                                      data.value("fileName", std::string()),
                                      data.value("mimeType", std::string())};
  auto result = voice_service_upload_file(call.app, request);
  if (!result.success) return db_client_error_reply(result.error.value_or("GLM 文件上传失败"));
  json::Json file = json::Json::object();
  file["fileId"] = result.file_id.value_or("");
  file["object"] = result.object.value_or("");
  file["bytes"] = result.bytes.value_or(0);
  file["createdAt"] = result.created_at.value_or(0);
  file["filename"] = result.filename.value_or("");
  file["purpose"] = result.purpose.value_or("voice-clone-input");
  return voice_clone_ok_reply(std::move(file));
}

json::Json voice_clone_create(ipc::Call& call, const VoiceCloneCreatePayload& payload) {
  app::App& app = call.app;
  std::filesystem::path data_dir = app.paths().data_dir();
  json::Json local = run_step(app, [data_dir, payload]() {
    return json::encode(prepare_voice_clone(data_dir, payload));
  });
  if (!is_success(local)) return local;
  auto prepared = json::decode<PreparedClone>(local["data"]);

  VoiceCloneCreateRequest request{prepared.server_url,
                                  prepared.voice_name,
                                  prepared.model,
                                  prepared.input,
                                  prepared.file_id,
                                  std::nullopt,
                                  prepared.access_token.empty()
                                      ? std::nullopt
                                      : std::optional<std::string>(prepared.access_token)};
  auto cloned = voice_service_clone(app, request, true);
  std::string record_id = prepared.record_id;
  // Every failure after the row was inserted leaves it "failed" with the text, so no row
  // stays "training" once the command has answered.
  auto fail = [&app, record_id](std::string text) {
    app::run_blocking_or(
        app, [text, record_id]() { mark_voice_clone_failed(text, record_id); }, [](std::string) {});
    return db_client_error_reply(std::move(text));
  };
  if (!cloned.success || cloned.voice.value_or("").empty())
    return fail(cloned.error.value_or("GLM 音色复刻失败"));
  if (cloned.file_id.value_or("").empty())
    return fail("GLM 音色复刻成功，但未返回试听文件 file_id");

  auto demo = voice_service_file_content(app, {prepared.server_url, *cloned.file_id});
  if (!demo.success || demo.content_base64.value_or("").empty())
    return fail(demo.error.value_or("获取 GLM 文件内容失败"));

  std::string voice_id = *cloned.voice;
  std::string resource_id = *cloned.file_id;
  json::Json finished =
      run_step(app, [data_dir, voice_id, resource_id, record_id, content = demo.content_base64,
                     type = demo.content_type]() {
        return json::encode(
            finish_voice_clone(data_dir, voice_id, resource_id, record_id, content, type));
      });
  if (!is_success(finished)) {
    const json::Json* error = json::find_member(finished, "error");
    return fail(error && error->is_string() ? error->get<std::string>() : std::string());
  }
  return finished;
}

json::Json voice_clone_update(ipc::Call& call, const VoiceCloneUpdatePayload& payload) {
  if (util::trim_unicode(payload.speaker_id).empty())
    return db_client_error_reply("speakerId 不能为空");
  return run_catalogue_step(call.app, [payload](db::Connection& db) {
    return json::encode(update_voice_clone_record(db, payload));
  });
}

json::Json voice_clone_delete(ipc::Call& call, const VoiceCloneDeletePayload& payload) {
  if (util::trim_unicode(payload.speaker_id).empty())
    return db_client_error_reply("speakerId 不能为空");
  std::filesystem::path data_dir = call.app.paths().data_dir();
  return run_catalogue_step(call.app,
                            [data_dir, speaker_id = payload.speaker_id](db::Connection& db) {
                              remove_voice_clone(db, data_dir, speaker_id);
                              return success_object();
                            });
}

json::Json voice_clone_synthesize(ipc::Call& call, const VoiceCloneSynthesisPayload& payload) {
  VoiceCloneTextToSpeechRequest request{payload.server_url,    payload.model,
                                        payload.input,         payload.voice,
                                        payload.response_format, payload.speed,
                                        payload.volume,        payload.watermark_enabled,
                                        payload.access_token};
  auto spoken = voice_service_text_to_speech(call.app, request);
  if (!spoken.success || spoken.audio_base64.value_or("").empty())
    return db_client_error_reply(spoken.error.value_or("文本转语音失败"));
  return run_step(call.app, [payload, spoken]() {
    return json::encode(save_synthesized_audio(payload.project_path, payload.voice,
                                               payload.response_format, *spoken.audio_base64,
                                               spoken.response_format, spoken.content_type));
  });
}

json::Json voice_clone_delete_synthesis_audio(ipc::Call& call, const std::string& audio_path) {
  return run_step(call.app, [audio_path]() {
    delete_synthesis_audio(audio_path);
    return success_object();
  });
}

// ---- the simple store --------------------------------------------------------------------

json::Json create_voice_clone(ipc::Call& call, const std::string& name,
                              const std::optional<std::string>& voice_path) {
  std::string id = db::run_database_job(call.app, [&](db::Connection& db) {
    return insert_simple_voice_clone(db, name, voice_path);
  });
  json::Json reply = json::Json::object();
  reply["success"] = true;
  reply["id"] = id;
  return reply;
}

json::Json delete_voice_clone(ipc::Call& call, const std::string& id) {
  db::run_database_job(call.app, [&](db::Connection& db) { delete_voice_clone_row(db, id); });
  return success_object();
}

json::Json list_voice_clones(ipc::Call& call) {
  return json::encode(db::run_database_job(
      call.app, [](db::Connection& db) { return list_simple_voice_clones(db); }));
}

}  // namespace

void register_voice_clone_commands(ipc::CommandTable& table) {
  table.bind("voiceCloneList", ipc::reads<VoiceCloneListRequest>("payload"),
             voice_clone_list_relay);
  table.bind("voiceCloneTextToSpeech", ipc::reads<VoiceCloneTextToSpeechRequest>("payload"),
             voice_clone_tts_relay);
  table.bind("voiceCloneUploadFile", ipc::reads<VoiceCloneUploadFileRequest>("payload"),
             voice_clone_upload_relay);
  table.bind("voiceCloneCreate", ipc::reads<VoiceCloneCreateRequest>("payload"),
             voice_clone_create_relay);
  table.bind("voiceCloneGetFileContent", ipc::reads<VoiceCloneGetFileContentRequest>("payload"),
             voice_clone_file_content_relay);
  table.bind("voice_clone_list", ipc::reads<std::optional<VoiceCloneListPayload>>("payload"),
             voice_clone_list);
  table.bind("voice_clone_list_official_voices", ipc::reads<VoiceCloneRemoteListPayload>("payload"),
             voice_clone_list_official_voices);
  table.bind("voice_clone_list_cloned_voices", ipc::reads<VoiceCloneRemoteListPayload>("payload"),
             voice_clone_list_cloned_voices);
  table.bind("voice_clone_upload_file", ipc::reads<VoiceCloneUploadPayload>("payload"),
             voice_clone_upload_file);
  table.bind("voice_clone_create", ipc::reads<VoiceCloneCreatePayload>("payload"),
             voice_clone_create);
  table.bind("voice_clone_update", ipc::reads<VoiceCloneUpdatePayload>("payload"),
             voice_clone_update);
  table.bind("voice_clone_delete", ipc::reads<VoiceCloneDeletePayload>("payload"),
             voice_clone_delete);
  table.bind("voice_clone_synthesize", ipc::reads<VoiceCloneSynthesisPayload>("payload"),
             voice_clone_synthesize);
  table.bind("voice_clone_delete_synthesis_audio", ipc::reads<ipc::Path>("audioPath"),
             voice_clone_delete_synthesis_audio);
  table.bind("create_voice_clone",
             ipc::reads<std::string, std::optional<ipc::Path>>("name", "voicePath"),
             create_voice_clone);
  table.bind("delete_voice_clone", ipc::reads<std::string>("id"), delete_voice_clone);
  table.bind("list_voice_clones", ipc::reads<>(), list_voice_clones);
}

}  // namespace halcyra::voice_clone
