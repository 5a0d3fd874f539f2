// The tables start-up creates with statements of its own. Each is made with CREATE TABLE IF
// NOT EXISTS, so an existing table is never changed here (later columns come from the
// migrated steps). Every step is one batch, except lsp_plugins, which is a single statement,
// and the lookup indexes, made one by one.
#include <string>
#include <string_view>

#include "db/schema.hpp"

namespace halcyra::db::schema {

void create_projects(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS projects (
    project_id TEXT PRIMARY KEY,
    project_name TEXT NOT NULL,
    project_path TEXT NOT NULL UNIQUE,
    is_embedded INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);)sql");
}

void create_files(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS files (
    file_id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id TEXT,
    file_path TEXT NOT NULL UNIQUE,
    file_name TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (project_id) REFERENCES projects(project_id)
);)sql");
}

void create_file_history(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS file_history (
    history_id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_id INTEGER,
    project_id TEXT,
    file_content TEXT NOT NULL,
    is_latest INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (file_id) REFERENCES files(file_id),
    FOREIGN KEY (project_id) REFERENCES projects(project_id)
);)sql");
}

void create_conversations(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS conversations (
    conversation_id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    title TEXT,
    status INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (project_id) REFERENCES projects(project_id)
);)sql");
}

// turn_status and parent_message_id are added by the compaction step.
void create_conversation_messages(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS conversation_messages (
    message_id TEXT PRIMARY KEY,
    conversation_id TEXT,
    project_id TEXT NOT NULL,
    user_message TEXT,
    canonical_turn_json TEXT,
    canonical_turn_hash TEXT,
    operation_id TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (conversation_id) REFERENCES conversations(conversation_id),
    FOREIGN KEY (project_id) REFERENCES projects(project_id)
);)sql");
}

void create_notes(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS notes (
    note_id TEXT PRIMARY KEY,
    project_id TEXT,
    title TEXT NOT NULL DEFAULT '',
    content TEXT,
    note_name TEXT NOT NULL DEFAULT '',
    note_path TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (project_id) REFERENCES projects(project_id)
);)sql");
}

void create_canvas_projects(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS canvas_projects (
    id TEXT PRIMARY KEY,
    project_id TEXT,
    name TEXT NOT NULL,
    data TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (project_id) REFERENCES projects(project_id)
);)sql");
}

// ai_model_settings is a single-row table: the CHECK admits only id 1, seeded here.
void create_ai_model_tables(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS ai_models (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    model_type TEXT NOT NULL,
    model_name TEXT NOT NULL,
    model_path TEXT,
    is_enabled INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS ai_models_v2 (
    model_id TEXT PRIMARY KEY,
    model_name TEXT NOT NULL,
    provider_code TEXT NOT NULL,
    provider_name TEXT,
    description TEXT,
    model_category TEXT,
    capabilities_json TEXT,
    max_output_tokens INTEGER,
    context_window_size INTEGER,
    version TEXT,
    is_active INTEGER DEFAULT 1,
    is_enabled INTEGER NOT NULL DEFAULT 1,
    is_selected INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_ai_models_v2_enabled ON ai_models_v2(is_enabled);
CREATE INDEX IF NOT EXISTS idx_ai_models_v2_provider ON ai_models_v2(provider_code);
CREATE INDEX IF NOT EXISTS idx_ai_models_v2_category ON ai_models_v2(model_category);
CREATE INDEX IF NOT EXISTS idx_ai_models_v2_selected ON ai_models_v2(is_selected);
CREATE TABLE IF NOT EXISTS ai_model_settings (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    selected_model_id TEXT,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);)sql");
  seed_ai_model_settings(db);
}

void seed_ai_model_settings(Connection& db) {
  db.execute("INSERT OR IGNORE INTO ai_model_settings(id) VALUES (1)");
}

void create_screenshots(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS screenshots (
    id TEXT PRIMARY KEY,
    file_path TEXT NOT NULL,
    project_id TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (project_id) REFERENCES projects(project_id)
);)sql");
}

void create_terminal_sessions(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS terminal_sessions (
    id TEXT PRIMARY KEY,
    project_id TEXT,
    session_name TEXT NOT NULL DEFAULT '',
    session_type TEXT NOT NULL DEFAULT 'local',
    host TEXT,
    port INTEGER,
    username TEXT,
    password TEXT,
    connection_config TEXT DEFAULT '{}',
    terminal_config TEXT DEFAULT '{}',
    status TEXT NOT NULL DEFAULT 'active',
    cwd TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    ended_at TEXT,
    FOREIGN KEY (project_id) REFERENCES projects(project_id)
);)sql");
}

void create_operation_files(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS operation_files (
    operation_file_id INTEGER PRIMARY KEY AUTOINCREMENT,
    operation_id TEXT NOT NULL,
    project_id TEXT,
    conversation_id TEXT,
    file_id INTEGER,
    history_id INTEGER,
    file_path TEXT NOT NULL,
    file_content TEXT,
    status TEXT DEFAULT 'pending',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (project_id) REFERENCES projects(project_id),
    FOREIGN KEY (conversation_id) REFERENCES conversations(conversation_id)
);)sql");
}

void create_operation_conversation_files(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS operation_conversation_files (
    operation_id TEXT PRIMARY KEY,
    project_id TEXT,
    conversation_id TEXT,
    status TEXT DEFAULT 'pending',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);)sql");
}

void create_api_environments(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS api_environments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    base_url TEXT,
    project_id TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (project_id) REFERENCES projects(project_id)
);)sql");
}

void create_api_environment_variables(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS api_environment_variables (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    environment_id INTEGER NOT NULL,
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (environment_id) REFERENCES api_environments(id)
);)sql");
}

void create_planner_tabs(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS planner_tabs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    project_id TEXT,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);)sql");
}

void create_pm_records(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS pm_records (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    name TEXT NOT NULL DEFAULT '',
    body TEXT NOT NULL DEFAULT '',
    color TEXT,
    status TEXT,
    group_name TEXT,
    start_date TEXT,
    end_date TEXT,
    sort_order REAL NOT NULL DEFAULT 65535,
    archived INTEGER NOT NULL DEFAULT 0,
    parent_id INTEGER,
    requirement_id INTEGER,
    payload TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE INDEX IF NOT EXISTS idx_pm_records_project_kind ON pm_records(project_id, kind);)sql");
}

void create_i18n_settings(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS i18n_settings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL DEFAULT 'default',
    language TEXT NOT NULL DEFAULT 'en-US',
    follow_system_language INTEGER NOT NULL DEFAULT 0,
    fallback_language TEXT NOT NULL DEFAULT 'en-US',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(user_id)
);)sql");
}

// The default voice_configs row goes in before voice_records is made.
void create_voice_tables(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS voice_configs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT DEFAULT '默认Voice配置',
    command_path TEXT NOT NULL DEFAULT '',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS voice_models (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    repo_id TEXT NOT NULL,
    variant TEXT NOT NULL DEFAULT 'q4_k',
    local_dir TEXT NOT NULL,
    prompt_content_id INTEGER,
    ai_model_id TEXT,
    enable_llm INTEGER NOT NULL DEFAULT 0,
    is_downloaded INTEGER NOT NULL DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(repo_id, variant)
);)sql");
  seed_voice_configs(db);
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS voice_records (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    audio_path TEXT NOT NULL DEFAULT '',
    transcript_text TEXT NOT NULL DEFAULT '',
    llm_text TEXT NOT NULL DEFAULT '',
    duration_ms INTEGER NOT NULL DEFAULT 0,
    prompt_content_id INTEGER,
    ai_model_id TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);)sql");
}

void seed_voice_configs(Connection& db) {
  db.execute(
      "INSERT OR IGNORE INTO voice_configs (id, name, command_path) VALUES (1, '默认Voice配置', "
      "'')");
}

void create_translation_models(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS translation_models (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    repo_id TEXT NOT NULL,
    variant TEXT NOT NULL,
    local_dir TEXT NOT NULL,
    default_target_lang TEXT NOT NULL DEFAULT 'English',
    is_downloaded INTEGER NOT NULL DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(repo_id, variant)
);)sql");
}

void create_lsp_plugins(Connection& db) {
  db.execute(R"sql(
CREATE TABLE IF NOT EXISTS lsp_plugins (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    description TEXT,
    install TEXT NOT NULL,
    command TEXT NOT NULL,
    args TEXT,
    language_id TEXT NOT NULL,
    file_extensions TEXT,
    version TEXT,
    author TEXT,
    homepage TEXT,
    installed_at TEXT NOT NULL DEFAULT (datetime('now'))
))sql");
}

// The office documents' settings: one text value per unique key, written with
// INSERT OR REPLACE.
void create_kv_store(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS kv_store (
    key TEXT PRIMARY KEY,
    value TEXT
);)sql");
}

// The indexes of the lookups the stores make on tables that grow with the user's data, made
// after every table (existing databases gain them at their next start; they change no row).
// Every foreign key's child columns lead one of them or an index of the table's own step, as
// deleting a parent row otherwise reads the whole child table to find rows still naming it
// (tests/db/index_tests.cpp); the statements the stores prepare use them instead of reading a
// whole table (scripts/check-query-plans, over the plans the test suite records).
namespace {

constexpr std::string_view kLookupIndexes[] = {
    "idx_files_project_path ON files(project_id, file_path)",
    "idx_file_history_file_latest ON file_history(file_id, is_latest)",
    "idx_file_history_project ON file_history(project_id)",
    "idx_conversations_project_user_updated ON conversations(project_id, user_id, updated_at)",
    "idx_conversation_messages_project ON conversation_messages(project_id)",
    "idx_conversation_messages_operation ON conversation_messages(CAST(operation_id AS INTEGER))",
    "idx_conversation_compactions_project ON conversation_compactions(project_id)",
    "idx_tool_batch_summaries_project ON tool_batch_summaries(project_id)",
    "idx_notes_project_updated ON notes(project_id, updated_at)",
    "idx_notes_path ON notes(note_path)",
    "idx_canvas_projects_project ON canvas_projects(project_id)",
    "idx_screenshots_project ON screenshots(project_id)",
    "idx_terminal_sessions_project ON terminal_sessions(project_id)",
    "idx_terminal_sessions_open ON terminal_sessions(ended_at, created_at)",
    "idx_operation_files_conversation ON operation_files(conversation_id)",
    "idx_operation_files_project ON operation_files(project_id)",
    "idx_operation_files_operation ON operation_files(operation_id)",
    "idx_operation_files_path ON operation_files(file_path, created_at)",
    "idx_operation_files_status ON operation_files(status, created_at)",
    "idx_operation_conversation_files_project ON operation_conversation_files(project_id)",
    "idx_operation_conversation_files_conversation ON operation_conversation_files(conversation_id, "
    "created_at)",
    "idx_api_environments_project ON api_environments(project_id)",
    "idx_api_environment_variables_environment ON api_environment_variables(environment_id)",
    "idx_test_api_projects_project ON test_api_projects(project_id)",
    "idx_planner_tabs_project ON planner_tabs(project_id)",
    "idx_requirements_conversation_task ON requirements(conversation_id, task_id)",
    "idx_requirements_project ON requirements(project_id)",
    "idx_requirements_parent ON requirements(parent_id)",
    "idx_requirements_tab ON requirements(tab_id)",
    "idx_pm_records_requirement ON pm_records(requirement_id)",
    "idx_pm_records_parent ON pm_records(parent_id)",
    "idx_prompt_contents_category ON prompt_contents(category_id, tags)",
    "idx_prompt_contents_featured ON prompt_contents(is_featured)",
    "idx_prompt_contents_active ON prompt_contents(is_active)",
    "idx_reading_annotations_chapter_id ON reading_annotations(chapter_id)",
    "idx_connections_charset ON connections(charset_id)",
};

}  // namespace

void create_lookup_indexes(Connection& db) {
  // A conversation's page of messages and each message's chat items are read in time order;
  // without these every page scans and sorts the whole table.
  db.execute_batch(R"sql(
CREATE INDEX IF NOT EXISTS idx_conversation_messages_conversation_created
    ON conversation_messages(conversation_id, created_at);
CREATE INDEX IF NOT EXISTS idx_chat_messages_message_timestamp
    ON chat_messages(message_id, timestamp);)sql");
  // A table an older version made without one of these columns still opens: only that
  // index is missing, and each start tries it again.
  for (std::string_view index : kLookupIndexes) {
    try {
      db.execute("CREATE INDEX IF NOT EXISTS " + std::string(index));
    } catch (const SqliteError&) {
    }
  }
}

}  // namespace halcyra::db::schema
