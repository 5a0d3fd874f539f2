// Feature tables that older databases hold in an earlier layout: each step creates the table
// when missing and adds the later columns in place, keeping every row. They differ in whether
// a failure stops start-up; that difference is kept as it is because stored databases went
// through it.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "db/schema.hpp"

namespace halcyra::db::schema {

// ---- requirements (a failed column test or ALTER stops start-up) ----

void ensure_requirements_table(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS requirements (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    parent_id INTEGER,
    tab_id INTEGER,
    tab_name TEXT,
    project_id TEXT,
    project_name TEXT,
    subject TEXT NOT NULL,
    description TEXT,
    complexity TEXT DEFAULT '2',
    code_summary TEXT,
    attachments TEXT,
    conversation_id TEXT,
    task_id TEXT,
    active_form TEXT,
    owner TEXT,
    blocks TEXT,
    blocked_by TEXT,
    metadata TEXT,
    status TEXT DEFAULT 'created',
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);)sql");
  add_column_if_missing(db, "requirements", "is_draft", "INTEGER NOT NULL DEFAULT 0");
  add_column_if_missing(db, "requirements", "archived_at", "TEXT");
}

// ---- voice_clones (one COUNT(*) query per column; any failure stops start-up) ----

namespace {

struct AddedColumn {
  std::string_view name;
  std::string_view declaration;
};

// Added to an older voice_clones when missing, in this order. speaker_id gets its uniqueness
// from the index made afterwards; updated_at gets a constant default, as ADD COLUMN cannot
// take the strftime default of a fresh table.
constexpr std::array<AddedColumn, 21> kVoiceCloneColumns = {{
    {"speaker_id", "TEXT"},
    {"voice", "TEXT DEFAULT ''"},
    {"voice_path", "TEXT"},
    {"image_path", "TEXT DEFAULT ''"},
    {"description", "TEXT DEFAULT ''"},
    {"tags", "TEXT NOT NULL DEFAULT '[]'"},
    {"gender", "TEXT DEFAULT ''"},
    {"age_group", "TEXT DEFAULT ''"},
    {"usage_scenarios", "TEXT NOT NULL DEFAULT '[]'"},
    {"voice_quality", "TEXT DEFAULT ''"},
    {"visibility", "TEXT NOT NULL DEFAULT 'private'"},
    {"language", "TEXT NOT NULL DEFAULT 'cn'"},
    {"model_types", "TEXT NOT NULL DEFAULT '[]'"},
    {"denoise_enabled", "INTEGER NOT NULL DEFAULT 0"},
    {"source_audio_path", "TEXT DEFAULT ''"},
    {"source_audio_duration_sec", "REAL DEFAULT 0"},
    {"demo_audio_url", "TEXT DEFAULT ''"},
    {"resource_id", "TEXT DEFAULT ''"},
    {"status", "TEXT NOT NULL DEFAULT 'draft'"},
    {"error_message", "TEXT DEFAULT ''"},
    {"updated_at", "TEXT NOT NULL DEFAULT ''"},
}};

}  // namespace

void ensure_voice_clones_table(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS voice_clones (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    speaker_id TEXT UNIQUE,
    voice TEXT DEFAULT '',
    name TEXT NOT NULL,
    voice_path TEXT,
    image_path TEXT DEFAULT '',
    description TEXT DEFAULT '',
    tags TEXT NOT NULL DEFAULT '[]',
    gender TEXT DEFAULT '',
    age_group TEXT DEFAULT '',
    usage_scenarios TEXT NOT NULL DEFAULT '[]',
    voice_quality TEXT DEFAULT '',
    visibility TEXT NOT NULL DEFAULT 'private',
    language TEXT NOT NULL DEFAULT 'cn',
    model_types TEXT NOT NULL DEFAULT '[]',
    denoise_enabled INTEGER NOT NULL DEFAULT 0,
    source_audio_path TEXT DEFAULT '',
    source_audio_duration_sec REAL DEFAULT 0,
    demo_audio_url TEXT DEFAULT '',
    resource_id TEXT DEFAULT '',
    status TEXT NOT NULL DEFAULT 'draft',
    error_message TEXT DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);)sql");

  for (const AddedColumn& column : kVoiceCloneColumns)
    add_column_if_missing(db, "voice_clones", column.name, column.declaration);

  db.execute(
      "UPDATE voice_clones SET speaker_id = COALESCE(NULLIF(speaker_id, ''), 'legacy_' || rowid) "
      "WHERE speaker_id IS NULL OR speaker_id = ''");
  db.execute(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_voice_clones_speaker_id ON voice_clones(speaker_id)");
}

// ---- test_api_projects (a failed column test or ALTER stops start-up) ----

void ensure_test_api_projects_table(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS test_api_projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    project_path TEXT,
    project_id TEXT,
    spec TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (project_id) REFERENCES projects(project_id)
);)sql");
  add_column_if_missing(db, "test_api_projects", "project_path", "TEXT");
  // Any number of projects may have no path; two never share a non-empty one.
  db.execute(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_test_api_projects_project_path ON "
      "test_api_projects(project_path) WHERE project_path IS NOT NULL AND project_path != ''");
}

// ---- compaction tables (only the CREATE batch can fail; later columns are best effort) ----

namespace {

struct LaterColumn {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};

// conversation_messages is made without the last two, so every database gets them here,
// turn_status first.
constexpr std::array<LaterColumn, 9> kCompactionColumns = {{
    {"conversation_compactions", "latest_tool_batch_summary_id", "INTEGER"},
    {"conversation_compactions", "reactive_compact_used", "INTEGER NOT NULL DEFAULT 0"},
    {"conversation_compactions", "token_estimate_before", "INTEGER NOT NULL DEFAULT 0"},
    {"conversation_compactions", "token_estimate_after", "INTEGER NOT NULL DEFAULT 0"},
    {"conversation_compactions", "model_type", "TEXT"},
    {"conversation_compactions", "model_version", "TEXT"},
    {"conversation_compactions", "summary_hash", "TEXT NOT NULL DEFAULT ''"},
    {"conversation_messages", "turn_status", "TEXT NOT NULL DEFAULT 'pending'"},
    {"conversation_messages", "parent_message_id", "TEXT"},
}};

}  // namespace

void ensure_compaction_tables(Connection& db) {
  db.execute_batch(R"sql(
CREATE TABLE IF NOT EXISTS conversation_compactions (
    id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    project_id TEXT NOT NULL,
    summary_text TEXT NOT NULL DEFAULT '',
    summary_json TEXT,
    compacted_message_ids_json TEXT NOT NULL DEFAULT '[]',
    boundary_message_id TEXT,
    source_message_count INTEGER NOT NULL DEFAULT 0,
    summarized_turn_count INTEGER NOT NULL DEFAULT 0,
    latest_tool_batch_summary_id INTEGER,
    reactive_compact_used INTEGER NOT NULL DEFAULT 0,
    token_estimate_before INTEGER NOT NULL DEFAULT 0,
    token_estimate_after INTEGER NOT NULL DEFAULT 0,
    model_type TEXT,
    model_version TEXT,
    summary_hash TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    FOREIGN KEY (conversation_id) REFERENCES conversations(conversation_id)
);
CREATE INDEX IF NOT EXISTS idx_conversation_compactions_conversation_created
    ON conversation_compactions(conversation_id, created_at DESC);
CREATE TABLE IF NOT EXISTS conversation_runtime_state (
    conversation_id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    last_compaction_id TEXT,
    last_compacted_message_id TEXT,
    rolling_summary_text TEXT NOT NULL DEFAULT '',
    rolling_summary_json TEXT,
    rolling_summary_hash TEXT NOT NULL DEFAULT '',
    summarized_turn_count INTEGER NOT NULL DEFAULT 0,
    reactive_compact_used INTEGER NOT NULL DEFAULT 0,
    last_tool_batch_summary_id INTEGER,
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    FOREIGN KEY (conversation_id) REFERENCES conversations(conversation_id)
);
CREATE INDEX IF NOT EXISTS idx_conversation_runtime_state_project
    ON conversation_runtime_state(project_id, updated_at DESC);
CREATE TABLE IF NOT EXISTS tool_batch_summaries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    conversation_id TEXT NOT NULL,
    project_id TEXT NOT NULL,
    source_message_id TEXT,
    tool_call_ids_json TEXT NOT NULL DEFAULT '[]',
    tool_names_json TEXT NOT NULL DEFAULT '[]',
    summary_label TEXT NOT NULL DEFAULT '',
    summary_text TEXT NOT NULL DEFAULT '',
    payload_json TEXT,
    compacted_in_compaction_id TEXT,
    compacted_at TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    FOREIGN KEY (conversation_id) REFERENCES conversations(conversation_id)
);
CREATE INDEX IF NOT EXISTS idx_tool_batch_summaries_conversation_created
    ON tool_batch_summaries(conversation_id, created_at ASC);
CREATE INDEX IF NOT EXISTS idx_tool_batch_summaries_pending
    ON tool_batch_summaries(conversation_id, compacted_in_compaction_id, created_at ASC);)sql");

  for (const LaterColumn& later : kCompactionColumns)
    add_column_or_leave(db, later.table, later.column, later.definition);
}

}  // namespace halcyra::db::schema
