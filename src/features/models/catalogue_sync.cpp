#include "features/models/catalogue_sync.hpp"

#include "features/account/service_client.hpp"
#include "app/log.hpp"
#include "db/database.hpp"
#include "util/error.hpp"

namespace halcyra::models {
namespace {

constexpr long kCatalogueTimeoutMs = 30000;

}  // namespace

json::Json fetch_catalogue(const std::string& base_url, const std::string& access_token) {
  auto result =
      account::post_json(base_url + kCataloguePath, R"({"is_active":1})",
                         {"Authorization: Bearer " + access_token}, 0, kCatalogueTimeoutMs);
  if (result.code != CURLE_OK) throw util::Error("请求模型接口失败: " + result.error);
  json::Json answer;
  try {
    answer = json::parse(result.body);
  } catch (const json::ParseError& e) {
    throw util::Error(std::string("解析模型接口响应失败: ") + e.what());
  }
  if (account::member_i64(answer, "code") != std::int64_t(200)) {
    auto message = account::member_string(answer, "message");
    throw util::Error(message ? *message : "接口返回错误");
  }
  const json::Json* data = json::find_member(answer, "data");
  const json::Json* providers =
      data && data->is_object() ? json::find_member(*data, "data") : nullptr;
  if (!providers || !providers->is_array()) throw util::Error("接口返回数据格式错误");
  return *providers;
}

void merge_catalogue(db::Connection& db, const json::Json& providers) {
  std::vector<std::string> keep;
  for (const auto& provider : providers) {
    const json::Json* models =
        provider.is_object() ? json::find_member(provider, "models") : nullptr;
    if (!models || !models->is_array()) continue;
    for (const auto& model : *models) {
      auto values = catalogue_entry_values(provider, model);
      if (!values) continue;
      keep.push_back(values->model_id);
      write_ai_model_row(db, *values);
    }
  }
  if (!keep.empty()) delete_ai_model_rows_not_in(db, keep);

  std::string selected = read_selected_model_id(db);
  if (selected.empty()) return;
  std::int64_t count = 0;
  try {
    count = db.query_value<std::int64_t>("SELECT COUNT(*) FROM ai_models_v2 WHERE model_id = ?1",
                                         selected);
  } catch (const db::SqliteError&) {
    count = 0;
  }
  if (count == 0) db.execute("UPDATE ai_model_settings SET selected_model_id = '' WHERE id = 1");
}

CatalogueWithSelection sync_and_list_all_ai_models(const std::optional<std::string>& access_token) {
  if (access_token && !access_token->empty()) {
    try {
      json::Json providers =
          fetch_catalogue(account::AccountServiceSettings::current().base_url, *access_token);
      db::with_database([&](db::Connection& db) {
        write_keeping_partial_work(db, [&] { merge_catalogue(db, providers); });
      });
    } catch (const db::SqliteError& e) {
      app::log::warn(std::string("远程模型同步失败，使用本地缓存: Database error: ") + e.what());
    } catch (const util::Error& e) {
      app::log::warn(std::string("远程模型同步失败，使用本地缓存: ") + e.what());
    }
  }
  try {
    return db::with_database([](db::Connection& db) { return list_ai_models_with_selection(db); });
  } catch (const db::SqliteError& e) {
    throw app::AppError::database(e.what());
  }
}

}  // namespace halcyra::models
