// The AI model catalogue (ai_models_v2), the selection (ai_model_settings) and the older table
// of locally registered models (ai_models): the records the front end receives and the
// statements behind the catalogue commands. No statement opens a transaction of its own: each
// commits by itself, and a failure leaves the statements before it in effect.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "json/record.hpp"

namespace halcyra::models {

// One catalogue model as the front end receives it.
struct FrontendAiModel {
  std::string id;
  std::string name;
  std::string provider;
  std::string provider_name;
  std::string description;
  std::int64_t max_tokens = 0;
  std::int64_t context_window = 0;
  std::string version;
  std::string category;
  std::vector<std::string> capabilities;
  bool is_active = false;
  bool is_visible = true;
  bool is_enabled = false;
};

// The values of one catalogue row as written (everything but the user's enabled flag).
struct AiModelRowValues {
  std::string model_id;
  std::string model_name;
  std::string provider_code;
  std::string provider_name;
  std::string description;
  std::string model_category;
  std::string capabilities_json = "[]";
  std::optional<std::int64_t> max_output_tokens;
  std::optional<std::int64_t> context_window_size;
  std::string version;
  std::int64_t is_active = 0;
};

struct AiModelMeta {
  std::string modelId;
  std::string modelType;
  std::string modelVersion;
  std::int64_t contextWindow = 0;
};

struct CatalogueWithSelection {
  std::vector<FrontendAiModel> models;
  std::string selectedModelId;
};

// "chat" gives text and code; image, video, audio, clone and 3d give themselves (compared
// after lower-casing); anything else nothing.
std::vector<std::string> default_capabilities_for_category(std::string_view category);
// A JSON array of strings, else the empty list.
std::vector<std::string> parse_capabilities(const std::optional<std::string>& text);

// One element of upsert_ai_models, read key by key with the fallbacks.
AiModelRowValues upsert_record_values(const json::Json& element);
// One model entry of the service's list under its provider entry; none when its model_code
// is missing, not a string or empty.
std::optional<AiModelRowValues> catalogue_entry_values(const json::Json& provider,
                                                       const json::Json& model);

// The twelve list columns of one row; the first column error (a NULL text, a flag outside
// 32 bits) throws SqliteError naming the column.
FrontendAiModel read_ai_model_row(const db::Row& row);

// Runs many writes as one commit (a thousand single commits cost seconds), yet a failure
// part-way keeps what was written before it, as statement-by-statement writing would; the
// failure passes on.
void write_keeping_partial_work(db::Connection& db, const std::function<void()>& writes);

// Inserts or replaces the row, keeping the stored enabled flag (1 for a new model) and
// created_at and is_selected.
void write_ai_model_row(db::Connection& db, const AiModelRowValues& values);
std::vector<FrontendAiModel> list_ai_model_rows(db::Connection& db, bool enabled_only);
// An empty list removes every row.
void delete_ai_model_rows_not_in(db::Connection& db, const std::vector<std::string>& keep_ids);
void set_ai_model_v2_enabled(db::Connection& db, const std::string& model_id, bool enabled);
// Throws AppError "模型不存在" for a missing row or any failure.
AiModelMeta read_ai_model_meta(db::Connection& db, const std::string& model_id);

// The selected model id; the empty text for NULL, a missing row or any failure.
std::string read_selected_model_id(db::Connection& db);
void save_selected_ai_model(db::Connection& db, const std::string& model_id);
CatalogueWithSelection list_ai_models_with_selection(db::Connection& db);

// The older table of local models: written only.
std::int64_t insert_ai_model_row(db::Connection& db, const std::string& model_type,
                                 const std::string& model_name,
                                 const std::optional<std::string>& model_path);
void set_ai_model_row_enabled(db::Connection& db, std::int64_t id, bool enabled);
void delete_ai_model_row(db::Connection& db, std::int64_t id);

}  // namespace halcyra::models

HALCYRA_RECORD(halcyra::models::FrontendAiModel, "FrontendAiModel", field("id", &T::id),
               field("name", &T::name), field("provider", &T::provider),
               field("provider_name", &T::provider_name), field("description", &T::description),
               field("max_tokens", &T::max_tokens), field("context_window", &T::context_window),
               field("version", &T::version), field("category", &T::category),
               field("capabilities", &T::capabilities), field("is_active", &T::is_active),
               field("is_visible", &T::is_visible), field("is_enabled", &T::is_enabled));
HALCYRA_RECORD(halcyra::models::AiModelMeta, "AiModelMeta", field("modelId", &T::modelId),
               field("modelType", &T::modelType), field("modelVersion", &T::modelVersion),
               field("contextWindow", &T::contextWindow));
HALCYRA_RECORD(halcyra::models::CatalogueWithSelection, "CatalogueWithSelection",
               field("models", &T::models), field("selectedModelId", &T::selectedModelId));
