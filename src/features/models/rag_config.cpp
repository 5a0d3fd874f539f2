#include "features/models/rag_config.hpp"

#include <system_error>

#include "features/account/service_client.hpp"

namespace halcyra::models {

void ensure_rag_model_table(db::Connection& db) {
  db.execute_batch(
      "CREATE TABLE IF NOT EXISTS rag_model_config ("
      "model_type TEXT PRIMARY KEY, "
      "model_path TEXT NOT NULL DEFAULT '', "
      "model_name TEXT NOT NULL DEFAULT '', "
      "similarity_threshold REAL NOT NULL DEFAULT 0.7, "
      "config_json TEXT NOT NULL DEFAULT '{}', "
      "updated_at TEXT NOT NULL DEFAULT (datetime('now')))");
}

std::optional<RagModelInfo> read_rag_model_info(db::Connection& db, const std::string& model_type) {
  try {
    auto statement = db.prepare(
        "SELECT model_type, model_path, model_name, similarity_threshold, updated_at "
        "FROM rag_model_config WHERE model_type = ?1");
    statement.bind_all(model_type);
    return statement.query_optional([](const db::Row& row) {
      return RagModelInfo{row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2),
                          row.get<double>(3), row.get<std::string>(4)};
    });
  } catch (const db::SqliteError&) {
    return std::nullopt;
  }
}

RagModelPaths read_rag_model_paths(db::Connection& db) {
  ensure_rag_model_table(db);
  return {read_rag_model_info(db, "embedding"), read_rag_model_info(db, "rerank"),
          read_rag_model_info(db, "vision")};
}

void save_rag_model_path(db::Connection& db, const std::string& model_type,
                         const std::string& model_path,
                         const std::optional<std::string>& model_name) {
  ensure_rag_model_table(db);
  db.execute(
      "INSERT INTO rag_model_config (model_type, model_path, model_name, updated_at) "
      "VALUES (?1, ?2, ?3, datetime('now')) ON CONFLICT(model_type) DO UPDATE SET "
      "model_path = excluded.model_path, model_name = excluded.model_name, "
      "updated_at = datetime('now')",
      model_type, model_path, model_name.value_or(""));
}

void save_rag_similarity_threshold(db::Connection& db, const std::string& model_type,
                                   double threshold) {
  ensure_rag_model_table(db);
  db.execute(
      "INSERT INTO rag_model_config (model_type, similarity_threshold, updated_at) "
      "VALUES (?1, ?2, datetime('now')) ON CONFLICT(model_type) DO UPDATE SET "
      "similarity_threshold = excluded.similarity_threshold, updated_at = datetime('now')",
      model_type, threshold);
}

void save_rag_model_config(db::Connection& db, const std::string& model_type,
                           const json::Json& payload) {
  ensure_rag_model_table(db);
  db.execute(
      "INSERT INTO rag_model_config (model_type, model_path, model_name, config_json, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, datetime('now')) ON CONFLICT(model_type) DO UPDATE SET "
      "model_path = excluded.model_path, model_name = excluded.model_name, "
      "config_json = excluded.config_json, updated_at = datetime('now')",
      model_type, account::member_text(payload, "modelPath"),
      account::member_text(payload, "modelName"), json::dump(payload));
}

void save_rag_settings_config(db::Connection& db, const std::string& model_type,
                              const json::Json& payload) {
  ensure_rag_model_table(db);
  db.execute(
      "INSERT INTO rag_model_config (model_type, config_json, updated_at) "
      "VALUES (?1, ?2, datetime('now')) ON CONFLICT(model_type) DO UPDATE SET "
      "config_json = excluded.config_json, updated_at = datetime('now')",
      model_type, json::dump(payload));
}

std::optional<std::string> remove_rag_model(db::Connection& db, const std::string& model_type,
                                            const std::filesystem::path& models_dir) {
  ensure_rag_model_table(db);
  std::optional<std::string> old;
  try {
    old = db.query_optional_value<std::string>(
        "SELECT model_path FROM rag_model_config WHERE model_type = ?1", model_type);
  } catch (const db::SqliteError&) {
    old.reset();
  }
  db.execute("DELETE FROM rag_model_config WHERE model_type = ?1", model_type);
  if (old && !old->empty() && lies_inside(*old, models_dir)) {
    std::error_code ignored;
    std::filesystem::remove_all(*old, ignored);
  }
  return old;
}

std::filesystem::path rag_models_dir(const std::filesystem::path& data_dir) {
  return data_dir / "rag-models";
}

std::filesystem::path default_model_folder(const std::filesystem::path& models_dir,
                                           const std::string& model_name) {
  std::string folder = model_name;
  for (char& c : folder)
    if (c == '/' || c == '\\') c = '_';
  return models_dir / folder;
}

bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  std::error_code error;
  auto inner = std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
  if (error) return false;
  auto outer = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, error), error);
  if (error) return false;
  auto rel = inner.lexically_relative(outer);
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

}  // namespace halcyra::models
