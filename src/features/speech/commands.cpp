#include "features/speech/commands.hpp"

#include <filesystem>
#include <system_error>

#include "app/app.hpp"
#include "app/blocking.hpp"
#include "app/envelopes.hpp"
#include "app/errors.hpp"
#include "app/out_of_memory.hpp"
#include "db/job.hpp"
#include "features/speech/hub_download.hpp"
#include "features/speech/recognition.hpp"
#include "features/speech/store.hpp"
#include "features/speech/translate.hpp"
#include "ipc/command_table.hpp"
#include "util/text.hpp"

namespace halcyra::speech {
namespace {

namespace fs = std::filesystem;

using OptText = std::optional<std::string>;

json::Json success() { return app::write_success_error_reply(app::ErrorReply::ok()); }

json::Json not_found() {
  return app::write_success_error_reply(app::ErrorReply::fail("任务不存在或已结束"));
}

// The argument when present and not blank (used untrimmed), else the default.
std::string or_default(const std::optional<std::string>& value, const char* fallback) {
  return value && !util::trim_unicode(*value).empty() ? *value : fallback;
}

// Speech model store -------------------------------------------------------------------------

json::Json sense_voice_get_status(ipc::Call& call) {
  return app::run_blocking(call.app, [] {
    SenseVoiceStatus status;
    try {
      status.voice = db::with_database([](db::Connection& db) { return voice_config_get(db); });
    } catch (const std::exception& failure) {
      if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    }
    try {
      status.model = db::with_database([](db::Connection& db) { return voice_model_repo_get(db); });
    } catch (const std::exception& failure) {
      if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    }
    status.ffmpeg = probe_ffmpeg();
    return json::encode(SenseVoiceStatusReply{true, std::move(status), std::nullopt});
  });
}

json::Json sense_voice_set_voice_config(ipc::Call& call, const OptText& name,
                                        const OptText& command_path) {
  return db::run_database_job(call.app, [name, command_path](db::Connection& db) {
    update_voice_config_row(db, name.value_or(kVoiceConfigName), command_path.value_or(""));
    return success();
  });
}

auto set_model_install_dir(ModelKind kind) {
  return [kind](ipc::Call& call, const OptText& repo, const OptText& variant,
                const OptText& local_dir) {
    bool voice = kind == ModelKind::Voice;
    std::string repo_id = or_default(repo, voice ? kVoiceRepoId : kTranslationRepoId);
    std::string chosen = or_default(variant, voice ? kVoiceVariant : kTranslationVariant);
    return db::run_database_job(call.app, [=](db::Connection& db) {
      set_install_dir_only(db, kind, repo_id, chosen, local_dir.value_or(""));
      return success();
    });
  };
}

auto get_default_install_path(ModelKind kind) {
  return [kind](ipc::Call& call, const OptText& repo) {
    std::string repo_id =
        or_default(repo, kind == ModelKind::Voice ? kVoiceRepoId : kTranslationRepoId);
    app::App& app = call.app;
    return app::run_blocking(app, [&app, kind, repo_id] {
      return json::encode(
          TargetPathReply{true, default_install_path(app, kind, repo_id), std::nullopt});
    });
  };
}

json::Json sense_voice_delete_model(ipc::Call& call) {
  auto installed =
      db::run_database_job(call.app, [](db::Connection& db) { return voice_model_repo_get(db); });
  if (!installed) return success();
  fs::path own_root = voice_models_root(call.app.paths().data_dir());
  app::run_blocking(call.app, [installed, own_root] {
    remove_downloaded_model(speech_twin(), installed->local_dir, installed->variant, own_root);
  });
  return db::run_database_job(call.app, [installed](db::Connection& db) {
    clear_installed_model(db, ModelKind::Voice, installed->repo_id);
    return success();
  });
}

json::Json sense_voice_set_pipeline(ipc::Call& call, std::optional<std::int64_t> prompt,
                                    const OptText& ai_model, std::optional<bool> enable) {
  return db::run_database_job(call.app, [=](db::Connection& db) {
    set_voice_model_pipeline_config(db, prompt, ai_model, enable.value_or(false));
    return success();
  });
}

// Downloads ----------------------------------------------------------------------------------

auto start_download(const HubTwin& twin) {
  return [&twin](ipc::Call& call, const OptText& repo, const OptText& file, const OptText& target,
                 const OptText& revision, const OptText& token) {
    if (!target) throw app::CommandError("targetPath 不能为空");
    DownloadRequest request{repo.value_or(""), file.value_or(""), *target, revision, token};
    return json::encode(start_model_download(call.app, twin, std::move(request)));
  };
}

auto cancel_download(ModelKind kind) {
  return [kind](ipc::Call& call, const std::string& task_id) {
    return ModelDownloads::of(call.app).cancel(kind, task_id) ? success() : not_found();
  };
}

// Voice recording ----------------------------------------------------------------------------

json::Json voice_recording_process(ipc::Call& call,
                                   const records::VoiceRecordingProcessPayload& payload) {
  return json::encode(process_voice_recording(call.app, payload));
}

json::Json voice_recording_toggle_hud(ipc::Call& call) {
  bool now = VoiceRecordingFlag::of(call.app).toggle();
  return json::encode(VoiceRecordingReply{true, std::nullopt, now, std::nullopt});
}

struct ListPayload {
  std::optional<std::int64_t> limit;
};
struct DeletePayload {
  std::int64_t id = 0;
};

}  // namespace
}  // namespace halcyra::speech

HALCYRA_RECORD(halcyra::speech::ListPayload, "VoiceRecordsListPayload",
               field("limit", &T::limit, kDefault));
HALCYRA_RECORD(halcyra::speech::DeletePayload, "VoiceRecordsDeletePayload", field("id", &T::id));

namespace halcyra::speech {
namespace {

json::Json voice_records_list(ipc::Call& call, const ListPayload& payload) {
  return db::run_database_job(call.app, [payload](db::Connection& db) {
    return json::encode(
        VoiceRecordsReply{true, list_voice_records(db, payload.limit), std::nullopt});
  });
}

json::Json voice_records_delete(ipc::Call& call, const DeletePayload& payload) {
  return db::run_database_job(call.app, [payload](db::Connection& db) {
    return delete_voice_record(db, payload.id)
               ? success()
               : app::write_success_error_reply(app::ErrorReply::fail("记录不存在"));
  });
}

// Translation model --------------------------------------------------------------------------

json::Json translation_get_status(ipc::Call& call) {
  app::App& app = call.app;
  return app::run_blocking(app, [&app] {
    TranslationModelStatus status;
    try {
      status.model =
          db::with_database([](db::Connection& db) { return translation_model_repo_get(db); });
    } catch (const std::exception& failure) {
      if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    }
    status.llama = probe_llama_cpp(app);
    return json::encode(TranslationStatusReply{true, std::move(status), std::nullopt});
  });
}

json::Json translation_delete_model(ipc::Call& call) {
  auto installed = db::run_database_job(
      call.app, [](db::Connection& db) { return translation_model_repo_get(db); });
  if (!installed) return success();
  fs::path own_root = translation_models_root(call.app.paths().data_dir());
  app::run_blocking(call.app, [installed, own_root] {
    remove_downloaded_model(translation_twin(), installed->local_dir, installed->variant, own_root);
  });
  return db::run_database_job(call.app, [installed](db::Connection& db) {
    clear_installed_model(db, ModelKind::Translation, installed->repo_id);
    return success();
  });
}

json::Json translation_set_target_lang(ipc::Call& call, const std::string& lang) {
  return db::run_database_job(call.app, [lang](db::Connection& db) {
    set_default_target_lang(db, lang);
    return success();
  });
}

json::Json translation_translate(ipc::Call& call, const std::string& content, const OptText& lang) {
  return json::encode(translate_markdown(call.app, content, lang));
}

json::Json translation_pause(ipc::Call& call, const std::string& task_id) {
  auto control = TranslateTasks::of(call.app).find(task_id);
  if (!control) return not_found();
  control->set_paused(true);
  return success();
}

json::Json translation_resume(ipc::Call& call, const std::string& task_id) {
  auto control = TranslateTasks::of(call.app).find(task_id);
  if (!control) return not_found();
  control->set_paused(false);
  return success();
}

json::Json translation_cancel(ipc::Call& call, const std::optional<std::string>& task_id) {
  auto& tasks = TranslateTasks::of(call.app);
  if (!task_id || util::trim_unicode(*task_id).empty())
    return tasks.cancel_all() ? success() : not_found();
  auto control = tasks.find(*task_id);
  if (!control) return not_found();
  control->set_cancel();
  return success();
}

// What a model download is started with; "targetPath" is checked by the handler.
using OptPath = std::optional<ipc::Path>;
ipc::Reads<OptText, OptPath, OptPath, OptText, OptText> download_reads() {
  return ipc::reads<OptText, OptPath, OptPath, OptText, OptText>("repoId", "modelFilename",
                                                                 "targetPath", "revision", "token");
}

}  // namespace

void register_speech_commands(ipc::CommandTable& table) {
  table.bind("senseVoiceGetStatus", ipc::reads<>(), sense_voice_get_status);
  table.bind("senseVoiceSetVoiceConfig",
             ipc::reads<OptText, std::optional<ipc::Path>>("name", "commandPath"),
             sense_voice_set_voice_config);
  table.bind(
      "senseVoiceSetModelInstallDir",
      ipc::reads<OptText, OptText, std::optional<ipc::Path>>("repoId", "variant", "localDir"),
      set_model_install_dir(ModelKind::Voice));
  table.bind("senseVoiceGetDefaultInstallPath", ipc::reads<OptText>("repoId"),
             get_default_install_path(ModelKind::Voice));
  table.bind("senseVoiceDeleteModel", ipc::reads<>(), sense_voice_delete_model);
  table.bind("senseVoiceSetModelPipelineConfig",
             ipc::reads<std::optional<std::int64_t>, OptText, std::optional<bool>>(
                 "promptContentId", "aiModelId", "enableLlm"),
             sense_voice_set_pipeline);
  table.bind("senseVoiceStartDownload", download_reads(), start_download(speech_twin()));
  table.bind("senseVoiceCancelDownload", ipc::reads<std::string>("taskId"),
             cancel_download(ModelKind::Voice));

  table.bind("voiceRecordingProcess", ipc::reads<records::VoiceRecordingProcessPayload>("payload"),
             voice_recording_process);
  table.bind("voiceRecordingToggleHud", ipc::reads<>(), voice_recording_toggle_hud);
  table.bind("voiceRecordsList", ipc::reads<ListPayload>("payload"), voice_records_list);
  table.bind("voiceRecordsDelete", ipc::reads<DeletePayload>("payload"), voice_records_delete);

  table.bind("translationModelGetStatus", ipc::reads<>(), translation_get_status);
  table.bind(
      "translationModelSetModelInstallDir",
      ipc::reads<OptText, OptText, std::optional<ipc::Path>>("repoId", "variant", "localDir"),
      set_model_install_dir(ModelKind::Translation));
  table.bind("translationModelGetDefaultInstallPath", ipc::reads<OptText>("repoId"),
             get_default_install_path(ModelKind::Translation));
  table.bind("translationModelDeleteModel", ipc::reads<>(), translation_delete_model);
  table.bind("translationModelSetDefaultTargetLang", ipc::reads<std::string>("targetLang"),
             translation_set_target_lang);
  table.bind("translationModelStartDownload", download_reads(), start_download(translation_twin()));
  table.bind("translationModelCancelDownload", ipc::reads<std::string>("taskId"),
             cancel_download(ModelKind::Translation));
  table.bind("translationModelTranslateMarkdown",
             ipc::reads<std::string, OptText>("content", "targetLang"), translation_translate);
  table.bind("translationModelPauseTranslate", ipc::reads<std::string>("taskId"),
             translation_pause);
  table.bind("translationModelResumeTranslate", ipc::reads<std::string>("taskId"),
             translation_resume);
  table.bind("translationModelCancelTranslate", ipc::reads<std::optional<std::string>>("taskId"),
             translation_cancel);
}

}  // namespace halcyra::speech
