// The table steps that init_database runs, in order, on the connection it has just opened.
// Every step is repeatable (CREATE ... IF NOT EXISTS, INSERT OR IGNORE, column checks before
// ALTER TABLE). A step throws SqliteError for a failure that stops start-up.
//
// A step's `rows` (where it has one) puts back the default rows it owns, which a start restores
// even when the user deleted them. When the same build of the program already ran every step on
// this file and the schema has not changed since, a start runs only the `rows` parts: the rest
// would change nothing (see open_main_database).
#pragma once

#include <span>
#include <string_view>

#include "db/connection.hpp"

namespace halcyra::db::schema {

struct Step {
  std::string_view name;
  void (*run)(Connection&);             // the whole step, its default rows included
  void (*rows)(Connection&) = nullptr;  // its default rows alone
};

// The steps in the order start-up runs them.
std::span<const Step> startup_steps();

// Core tables (core_tables.cpp), one function per step.
void create_projects(Connection& db);
void create_files(Connection& db);
void create_file_history(Connection& db);
void create_conversations(Connection& db);
void create_conversation_messages(Connection& db);
void create_notes(Connection& db);
void create_canvas_projects(Connection& db);
void create_ai_model_tables(Connection& db);
void create_screenshots(Connection& db);
void create_terminal_sessions(Connection& db);
void create_operation_files(Connection& db);
void create_operation_conversation_files(Connection& db);
void create_api_environments(Connection& db);
void create_api_environment_variables(Connection& db);
void create_planner_tabs(Connection& db);
void create_pm_records(Connection& db);
void create_i18n_settings(Connection& db);
void create_voice_tables(Connection& db);
void create_translation_models(Connection& db);
void create_lsp_plugins(Connection& db);
void create_kv_store(Connection& db);
void create_lookup_indexes(Connection& db);

// Default rows, also put in by their steps above.
void seed_ai_model_settings(Connection& db);
void seed_voice_configs(Connection& db);
void seed_shortcut_keys(Connection& db);
void seed_charsets(Connection& db);

// Tables brought up to date in place (migrated_tables.cpp, chat_messages.cpp).
void ensure_chat_messages_table(Connection& db);
void ensure_voice_clones_table(Connection& db);
void ensure_compaction_tables(Connection& db);
void ensure_test_api_projects_table(Connection& db);
void ensure_requirements_table(Connection& db);

// Shortcut, prompt and book-library tables (library_tables.cpp).
void ensure_shortcut_keys_table(Connection& db);
void ensure_prompt_tables(Connection& db);
void ensure_library_tables(Connection& db);

// The database client's store (db_client_store.cpp).
void migrate_db_client_store(Connection& db);

// add_column_if_missing for a column start-up can do without: any failure is dropped (the
// ALTER statements of the prompt and book-library steps, the compaction tables' later
// columns).
void add_column_or_leave(Connection& db, std::string_view table, std::string_view column,
                         std::string_view definition) noexcept;

}  // namespace halcyra::db::schema
