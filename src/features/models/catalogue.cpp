#include "features/models/catalogue.hpp"

#include "features/account/service_client.hpp"
#include "app/errors.hpp"
#include "util/text.hpp"

namespace halcyra::models {
namespace {

using account::member_i64;
using account::member_text;

constexpr const char* kListColumns =
    "SELECT model_id, model_name, provider_code, provider_name, description, model_category, "
    "capabilities_json, max_output_tokens, context_window_size, version, is_active, is_enabled "
    "FROM ai_models_v2";
constexpr const char* kListOrder = " ORDER BY provider_code ASC, model_name ASC";

}  // namespace

std::vector<std::string> default_capabilities_for_category(std::string_view category) {
  std::string lower = util::unicode_lower(category);
  if (lower == "chat") return {"text", "code"};
  for (const char* single : {"image", "video", "audio", "clone", "3d"})
    if (lower == single) return {single};
  return {};
}

std::vector<std::string> parse_capabilities(const std::optional<std::string>& text) {
  if (!text) return {};
  json::Json value;
  try {
    value = json::parse(*text);
  } catch (const json::ParseError&) {
    return {};
  }
  if (!value.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& element : value) {
    if (!element.is_string()) return {};
    out.push_back(element.get<std::string>());
  }
  return out;
}

AiModelRowValues upsert_record_values(const json::Json& element) {
  AiModelRowValues v;
  v.model_id = member_text(element, "model_id");
  v.model_name = member_text(element, "model_name");
  v.provider_code = member_text(element, "provider_code");
  v.provider_name = member_text(element, "provider_name");
  v.description = member_text(element, "description");
  v.model_category = member_text(element, "model_category");
  const json::Json* capabilities =
      element.is_object() ? json::find_member(element, "capabilities") : nullptr;
  v.capabilities_json = capabilities && capabilities->is_array() ? json::dump(*capabilities) : "[]";
  v.max_output_tokens = member_i64(element, "max_output_tokens");
  v.context_window_size = member_i64(element, "context_window_size");
  v.version = member_text(element, "version");
  v.is_active = member_i64(element, "is_active").value_or(0);
  return v;
}

std::optional<AiModelRowValues> catalogue_entry_values(const json::Json& provider,
                                                       const json::Json& model) {
  auto code = account::member_string(model, "model_code");
  if (!code || code->empty()) return std::nullopt;
  AiModelRowValues v;
  v.model_id = *code;
  v.model_name = member_text(model, "model_name");
  v.provider_code = member_text(provider, "provider_code");
  v.provider_name = member_text(provider, "provider_name");
  v.description = member_text(model, "description");
  v.model_category = member_text(model, "model_category");
  v.capabilities_json = json::dump(json::Json(default_capabilities_for_category(v.model_category)));
  v.max_output_tokens = member_i64(model, "max_output_tokens");
  v.context_window_size = member_i64(model, "context_window_size");
  v.version = member_text(model, "version");
  v.is_active = member_i64(model, "is_active") == std::int64_t(1) ? 1 : 0;
  return v;
}

FrontendAiModel read_ai_model_row(const db::Row& row) {
  FrontendAiModel m;
  m.id = row.get<std::string>(0);
  m.name = row.get<std::string>(1);
  m.provider = row.get<std::string>(2);
  m.provider_name = row.get<std::string>(3);
  m.description = row.get<std::string>(4);
  m.category = row.get<std::string>(5);
  m.capabilities = parse_capabilities(row.get<std::optional<std::string>>(6));
  m.max_tokens = row.get<std::optional<std::int64_t>>(7).value_or(0);
  m.context_window = row.get<std::optional<std::int64_t>>(8).value_or(0);
  m.version = row.get<std::string>(9);
  m.is_active = row.get<int>(10) != 0;
  m.is_enabled = row.get<int>(11) != 0;
  return m;
}

void write_keeping_partial_work(db::Connection& db, const std::function<void()>& writes) {
  db.execute_batch("BEGIN");
  try {
    writes();
  } catch (...) {
    if (!db.autocommit()) db.execute_batch("COMMIT");
    throw;
  }
  db.execute_batch("COMMIT");
}

void write_ai_model_row(db::Connection& db, const AiModelRowValues& v) {
  int enabled = 1;
  try {
    auto read = db.prepare_cached("SELECT is_enabled FROM ai_models_v2 WHERE model_id = ?1");
    read->bind_all(v.model_id);
    enabled = read->query_optional([](const db::Row& row) { return row.get<int>(0); }).value_or(1);
  } catch (const db::SqliteError&) {
    enabled = 1;
  }
  auto write = db.prepare_cached(
      "INSERT INTO ai_models_v2 (model_id, model_name, provider_code, provider_name, description, "
      "model_category, capabilities_json, max_output_tokens, context_window_size, version, "
      "is_active, is_enabled, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, datetime('now')) "
      "ON CONFLICT(model_id) DO UPDATE SET model_name = excluded.model_name, "
      "provider_code = excluded.provider_code, provider_name = excluded.provider_name, "
      "description = excluded.description, model_category = excluded.model_category, "
      "capabilities_json = excluded.capabilities_json, "
      "max_output_tokens = excluded.max_output_tokens, "
      "context_window_size = excluded.context_window_size, version = excluded.version, "
      "is_active = excluded.is_active, is_enabled = ?12, updated_at = datetime('now')");
  write->bind_all(v.model_id, v.model_name, v.provider_code, v.provider_name, v.description,
                  v.model_category, v.capabilities_json, v.max_output_tokens, v.context_window_size,
                  v.version, v.is_active, enabled);
  write->execute();
}

std::vector<FrontendAiModel> list_ai_model_rows(db::Connection& db, bool enabled_only) {
  std::string sql = kListColumns;
  if (enabled_only) sql += " WHERE is_enabled = 1 AND is_active = 1";
  sql += kListOrder;
  auto statement = db.prepare_cached(sql);
  return statement->query_map(read_ai_model_row);
}

void delete_ai_model_rows_not_in(db::Connection& db, const std::vector<std::string>& keep_ids) {
  if (keep_ids.empty()) {
    db.execute("DELETE FROM ai_models_v2");
    return;
  }
  std::string placeholders;
  for (std::size_t i = 0; i < keep_ids.size(); ++i) {
    if (i) placeholders += ',';
    placeholders += '?' + std::to_string(i + 1);
  }
  db::Statement statement =
      db.prepare("DELETE FROM ai_models_v2 WHERE model_id NOT IN (" + placeholders + ")");
  for (std::size_t i = 0; i < keep_ids.size(); ++i) statement.bind(int(i + 1), keep_ids[i]);
  statement.execute();
}

void set_ai_model_v2_enabled(db::Connection& db, const std::string& model_id, bool enabled) {
  db.execute(
      "UPDATE ai_models_v2 SET is_enabled = ?1, updated_at = datetime('now') WHERE model_id = ?2",
      enabled ? 1 : 0, model_id);
}

AiModelMeta read_ai_model_meta(db::Connection& db, const std::string& model_id) {
  std::optional<AiModelMeta> meta;
  try {
    auto statement = db.prepare(
        "SELECT model_id, provider_code, context_window_size FROM ai_models_v2 WHERE model_id = ?1 "
        "LIMIT 1");
    statement.bind_all(model_id);
    meta = statement.query_optional([](const db::Row& row) {
      AiModelMeta m;
      m.modelId = row.get<std::string>(0);
      m.modelType = row.get<std::string>(1);
      m.modelVersion = m.modelId;
      m.contextWindow = row.get<std::optional<std::int64_t>>(2).value_or(0);
      return m;
    });
  } catch (const db::SqliteError&) {
    meta.reset();
  }
  if (!meta) throw app::AppError::message("模型不存在");
  return *meta;
}

std::string read_selected_model_id(db::Connection& db) {
  try {
    return db
        .query_optional_value<std::optional<std::string>>(
            "SELECT selected_model_id FROM ai_model_settings WHERE id = 1")
        .value_or(std::nullopt)
        .value_or("");
  } catch (const db::SqliteError&) {
    return "";
  }
}

void save_selected_ai_model(db::Connection& db, const std::string& model_id) {
  db.execute(
      "UPDATE ai_model_settings SET selected_model_id = ?1, updated_at = datetime('now') WHERE id "
      "= 1",
      model_id);
  db.execute("UPDATE ai_models_v2 SET is_selected = 0");
  if (!model_id.empty())
    db.execute(
        "UPDATE ai_models_v2 SET is_selected = 1, updated_at = datetime('now') WHERE model_id = ?1",
        model_id);
}

CatalogueWithSelection list_ai_models_with_selection(db::Connection& db) {
  CatalogueWithSelection out;
  out.models = list_ai_model_rows(db, false);
  out.selectedModelId = read_selected_model_id(db);
  return out;
}

std::int64_t insert_ai_model_row(db::Connection& db, const std::string& model_type,
                                 const std::string& model_name,
                                 const std::optional<std::string>& model_path) {
  db.execute("INSERT INTO ai_models (model_type, model_name, model_path) VALUES (?1, ?2, ?3)",
             model_type, model_name, model_path);
  return db.last_insert_rowid();
}

void set_ai_model_row_enabled(db::Connection& db, std::int64_t id, bool enabled) {
  db.execute("UPDATE ai_models SET is_enabled = ?1, updated_at = datetime('now') WHERE id = ?2",
             enabled ? 1 : 0, id);
}

void delete_ai_model_row(db::Connection& db, std::int64_t id) {
  db.execute("DELETE FROM ai_models WHERE id = ?1", id);
}

}  // namespace halcyra::models
