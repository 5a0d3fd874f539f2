#include "db/schema.hpp"

#include <algorithm>
#include <array>

namespace halcyra::db::schema {

namespace {

// The order matters where a step changes a table of an earlier one: the compaction step adds
// columns to conversation_messages. kv_store, the office documents' settings, comes last so
// that the steps before it keep their places; the lookup indexes come after every table.
constexpr std::array kSteps = {
    Step{"projects", create_projects},
    Step{"files", create_files},
    Step{"file_history", create_file_history},
    Step{"conversations", create_conversations},
    Step{"conversation_messages", create_conversation_messages},
    Step{"notes", create_notes},
    Step{"chat_messages", ensure_chat_messages_table},
    Step{"canvas_projects", create_canvas_projects},
    Step{"ai_models", create_ai_model_tables, seed_ai_model_settings},
    Step{"voice_clones", ensure_voice_clones_table},
    Step{"screenshots", create_screenshots},
    Step{"terminal_sessions", create_terminal_sessions},
    Step{"operation_files", create_operation_files},
    Step{"operation_conversation_files", create_operation_conversation_files},
    Step{"compaction", ensure_compaction_tables},
    Step{"api_environments", create_api_environments},
    Step{"api_environment_variables", create_api_environment_variables},
    Step{"test_api_projects", ensure_test_api_projects_table},
    Step{"requirements", ensure_requirements_table},
    Step{"planner_tabs", create_planner_tabs},
    Step{"pm_records", create_pm_records},
    Step{"shortcut_keys", ensure_shortcut_keys_table, seed_shortcut_keys},
    Step{"i18n_settings", create_i18n_settings},
    Step{"prompts", ensure_prompt_tables},
    Step{"db_client_store", migrate_db_client_store, seed_charsets},
    Step{"voice", create_voice_tables, seed_voice_configs},
    Step{"translation_models", create_translation_models},
    Step{"lsp_plugins", create_lsp_plugins},
    Step{"library", ensure_library_tables},
    Step{"kv_store", create_kv_store},
    Step{"lookup_indexes", create_lookup_indexes},
};

}  // namespace

std::span<const Step> startup_steps() {
  return kSteps;
}

void add_column_or_leave(Connection& db, std::string_view table, std::string_view column,
                         std::string_view definition) noexcept {
  try {
    add_column_if_missing(db, table, column, definition);
  } catch (...) {
  }
}

}  // namespace halcyra::db::schema
