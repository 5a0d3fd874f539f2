#include "features/models/commands.hpp"

#include "app/app.hpp"
#include "app/envelopes.hpp"
#include "app/errors.hpp"
#include "db/job.hpp"
#include "ipc/command_table.hpp"
#include "features/models/catalogue.hpp"
#include "features/models/catalogue_sync.hpp"
#include "features/models/rag_config.hpp"
#include "features/models/rag_download.hpp"
#include "util/text.hpp"

namespace halcyra::models {
namespace {

json::Json success() {
  return app::write_success_error_reply(app::ErrorReply::ok());
}

json::Json success_with_data(json::Json data) {
  json::Json reply = json::Json::object();
  reply["success"] = true;
  reply["data"] = std::move(data);
  return reply;
}

// The catalogue ------------------------------------------------------------------------------

json::Json list_ai_models(ipc::Call& call) {
  return db::run_database_job(
      call.app, [](db::Connection& db) { return json::encode(list_ai_model_rows(db, false)); });
}

json::Json list_enabled_ai_models(ipc::Call& call) {
  return db::run_database_job(
      call.app, [](db::Connection& db) { return json::encode(list_ai_model_rows(db, true)); });
}

json::Json upsert_ai_models(ipc::Call& call, std::vector<json::Json> models) {
  return db::run_database_job(call.app, [models = std::move(models)](db::Connection& db) {
    write_keeping_partial_work(db, [&] {
      for (const auto& element : models) write_ai_model_row(db, upsert_record_values(element));
    });
    return success();
  });
}

json::Json delete_ai_models_not_in(ipc::Call& call, std::vector<std::string> keep) {
  return db::run_database_job(call.app, [keep = std::move(keep)](db::Connection& db) {
    delete_ai_model_rows_not_in(db, keep);
    return success();
  });
}

json::Json set_ai_model_enabled(ipc::Call& call, std::string id, bool enabled) {
  return db::run_database_job(call.app, [id = std::move(id), enabled](db::Connection& db) {
    set_ai_model_v2_enabled(db, id, enabled);
    return success();
  });
}

json::Json get_ai_model_meta(ipc::Call& call, std::string id) {
  return db::run_database_job(call.app, [id = std::move(id)](db::Connection& db) {
    return success_with_data(json::encode(read_ai_model_meta(db, id)));
  });
}

json::Json sync_and_list_all(ipc::Call&, const std::optional<std::string>& token) {
  return success_with_data(json::encode(sync_and_list_all_ai_models(token)));
}

json::Json set_selected_ai_model(ipc::Call& call, std::string id) {
  return db::run_database_job(call.app, [id = std::move(id)](db::Connection& db) {
    save_selected_ai_model(db, id);
    return success();
  });
}

json::Json get_selected_ai_model(ipc::Call& call) {
  return db::run_database_job(call.app, [](db::Connection& db) {
    json::Json data = json::Json::object();
    data["selectedModelId"] = read_selected_model_id(db);
    return success_with_data(std::move(data));
  });
}

json::Json add_ai_model(ipc::Call& call, const std::string& type, const std::string& name,
                        const std::optional<std::string>& path) {
  return db::run_database_job(call.app, [=](db::Connection& db) {
    json::Json reply = json::Json::object();
    reply["success"] = true;
    reply["id"] = insert_ai_model_row(db, type, name, path);
    return reply;
  });
}

json::Json toggle_ai_model(ipc::Call& call, std::int64_t id, bool enabled) {
  return db::run_database_job(call.app, [=](db::Connection& db) {
    set_ai_model_row_enabled(db, id, enabled);
    return success();
  });
}

json::Json delete_ai_model(ipc::Call& call, std::int64_t id) {
  return db::run_database_job(call.app, [=](db::Connection& db) {
    delete_ai_model_row(db, id);
    return success();
  });
}

// Retrieval models ---------------------------------------------------------------------------

std::filesystem::path models_dir_of(app::App& app) {
  if (app.paths().data_dir().empty())
    throw app::AppError::message("获取 app data dir 失败: no data folder");
  return rag_models_dir(app.paths().data_dir());
}

json::Json rag_model_get_paths(ipc::Call& call) {
  return db::run_database_job(call.app, [](db::Connection& db) {
    return json::encode(RagPathsResult{true, read_rag_model_paths(db), std::nullopt});
  });
}

json::Json rag_model_set_path(ipc::Call& call, const std::string& type, const std::string& path,
                              const std::optional<std::string>& name) {
  return db::run_database_job(call.app, [=](db::Connection& db) {
    save_rag_model_path(db, type, path, name);
    return success();
  });
}

json::Json rag_model_set_similarity_threshold(ipc::Call& call, const std::string& type,
                                              double threshold) {
  return db::run_database_job(call.app, [=](db::Connection& db) {
    save_rag_similarity_threshold(db, type, threshold);
    return success();
  });
}

// The configuration commands differ only in the row they write and what they take from it.
using SaveConfig = void (*)(db::Connection&, const std::string&, const json::Json&);
auto update_config(const char* model_type, SaveConfig save) {
  return [model_type, save](ipc::Call& call, const json::Json& payload) {
    return db::run_database_job(call.app, [=](db::Connection& db) {
      save(db, model_type, payload);
      return success();
    });
  };
}

json::Json rag_model_delete_model(ipc::Call& call, const std::string& type) {
  auto models_dir = models_dir_of(call.app);
  return db::run_database_job(call.app, [=](db::Connection& db) {
    return json::encode(
        RagDeleteResult{true, remove_rag_model(db, type, models_dir), std::nullopt});
  });
}

json::Json rag_model_get_default_download_path(ipc::Call& call, const std::string& name) {
  auto folder = default_model_folder(models_dir_of(call.app), name);
  return json::encode(
      RagTargetPathResult{true, util::to_valid_utf8(folder.string()), std::nullopt});
}

json::Json rag_model_start_download(ipc::Call& call, const std::string& type,
                                    const std::string& name,
                                    const std::optional<std::string>& target) {
  auto models_dir = models_dir_of(call.app);
  // The name goes into hub addresses and, without a target, into a folder name.
  if (!is_valid_repository_name(name)) throw app::CommandError("无效的模型名称: " + name);
  std::filesystem::path folder =
      target ? std::filesystem::path(*target) : default_model_folder(models_dir, name);
  std::string task_id = new_rag_task_id();
  auto stop = RagDownloads::of(call.app).add(task_id);
  app::App& app = call.app;
  app.spawn([&app, task_id, type, folder, name, stop] {
    rag_model_download_task(app, task_id, type, folder, name, *stop);
    RagDownloads::of(app).remove(task_id);
  });
  return json::encode(
      RagStartDownloadResult{true, task_id, util::to_valid_utf8(folder.string()), std::nullopt});
}

json::Json rag_model_cancel_download(ipc::Call& call, const std::string& task_id) {
  RagDownloads::of(call.app).cancel(task_id);
  return success();
}

}  // namespace

void register_models_commands(ipc::CommandTable& table) {
  table.bind("list_ai_models", ipc::reads<>(), list_ai_models);
  table.bind("list_enabled_ai_models", ipc::reads<>(), list_enabled_ai_models);
  table.bind("upsert_ai_models", ipc::reads<std::vector<json::Json>>("models"), upsert_ai_models);
  table.bind("delete_ai_models_not_in", ipc::reads<std::vector<std::string>>("keepIds"),
             delete_ai_models_not_in);
  table.bind("set_ai_model_enabled", ipc::reads<std::string, bool>("modelId", "enabled"),
             set_ai_model_enabled);
  table.bind("get_ai_model_meta", ipc::reads<std::string>("modelId"), get_ai_model_meta);
  table.bind("sync_and_list_all_ai_models", ipc::reads<std::optional<std::string>>("accessToken"),
             sync_and_list_all);
  table.bind("set_selected_ai_model", ipc::reads<std::string>("modelId"), set_selected_ai_model);
  table.bind("get_selected_ai_model", ipc::reads<>(), get_selected_ai_model);
  table.bind("add_ai_model",
             ipc::reads<std::string, std::string, std::optional<ipc::Path>>(
                 "modelType", "modelName", "modelPath"),
             add_ai_model);
  table.bind("toggle_ai_model", ipc::reads<std::int64_t, bool>("id", "isEnabled"), toggle_ai_model);
  table.bind("delete_ai_model", ipc::reads<std::int64_t>("id"), delete_ai_model);

  table.bind("rag_model_get_paths", ipc::reads<>(), rag_model_get_paths);
  table.bind("rag_model_set_path",
             ipc::reads<std::string, ipc::Path, std::optional<std::string>>(
                 "modelType", "modelPath", "modelName"),
             rag_model_set_path);
  table.bind("rag_model_set_similarity_threshold",
             ipc::reads<std::string, double>("modelType", "similarityThreshold"),
             rag_model_set_similarity_threshold);
  table.bind("rag_model_update_embedding_config", ipc::reads<json::Json>("payload"),
             update_config("embedding", save_rag_model_config));
  table.bind("rag_model_update_rerank_config", ipc::reads<json::Json>("payload"),
             update_config("rerank", save_rag_model_config));
  table.bind("rag_model_update_voice_config", ipc::reads<json::Json>("payload"),
             update_config("voice", save_rag_settings_config));
  table.bind("rag_model_update_retriever_config", ipc::reads<json::Json>("payload"),
             update_config("retriever", save_rag_settings_config));
  table.bind("rag_model_delete_model", ipc::reads<std::string>("modelType"),
             rag_model_delete_model);
  table.bind("rag_model_get_default_download_path", ipc::reads<std::string>("modelName"),
             rag_model_get_default_download_path);
  table.bind("rag_model_start_download",
             ipc::reads<std::string, std::string, std::optional<ipc::Path>>(
                 "modelType", "modelName", "targetPath"),
             rag_model_start_download);
  table.bind("rag_model_cancel_download", ipc::reads<std::string>("taskId"),
             rag_model_cancel_download);
}

}  // namespace halcyra::models
