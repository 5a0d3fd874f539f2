// Databases left by older versions, written with plain SQL, brought up to date by start-up:
// rows are kept, later columns arrive with their defaults, and the chat-message table is
// rebuilt without stopping start-up or losing a row.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/db/db_test_support.hpp"

namespace halcyra::db::test {
namespace {

using Rows = std::vector<std::string>;

// The parents an older chat history hangs from: one project, one conversation and one
// conversation message in the layout before turn_status and parent_message_id.
constexpr const char* kLegacyConversation = R"sql(
CREATE TABLE projects (project_id TEXT PRIMARY KEY, project_name TEXT NOT NULL,
  project_path TEXT NOT NULL UNIQUE, is_embedded INTEGER DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE conversations (conversation_id TEXT PRIMARY KEY, project_id TEXT NOT NULL,
  user_id TEXT NOT NULL, title TEXT, status INTEGER DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE conversation_messages (message_id TEXT PRIMARY KEY, conversation_id TEXT,
  project_id TEXT NOT NULL, user_message TEXT, canonical_turn_json TEXT, canonical_turn_hash TEXT,
  operation_id TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')));
INSERT INTO projects (project_id, project_name, project_path) VALUES ('p', 'P', '/p');
INSERT INTO conversations (conversation_id, project_id, user_id) VALUES ('conv-1', 'p', 'u');
INSERT INTO conversation_messages (message_id, conversation_id, project_id, user_message)
  VALUES ('msg-1', 'conv-1', 'p', 'hi');
)sql";

// The older chat_messages: one row per message, keyed by the conversation, with a column the
// current layout does not have.
constexpr const char* kLegacyChatMessages = R"sql(
CREATE TABLE chat_messages (id INTEGER PRIMARY KEY, role TEXT, conversation_id TEXT,
  content TEXT, created_at TEXT, tokens INTEGER);
INSERT INTO chat_messages VALUES (1, 'user', 'msg-1', 'hello', '2024-01-01 00:00:00', 5);
INSERT INTO chat_messages VALUES (2, NULL, 'msg-1', 'no role', '2024-01-01 00:00:01', NULL);
INSERT INTO chat_messages VALUES (3, 'assistant', 'conv-1', 'names a conversation', '2024-01-02 00:00:00', 7);
INSERT INTO chat_messages VALUES (4, 'user', NULL, 'names nothing', '2024-01-03 00:00:00', 8);
)sql";

using LegacyMigration = DatabaseTest;

TEST_F(LegacyMigration, ChatMessagesAreRebuiltKeepingRowsThatCannotReferenceAMessage) {
  write_legacy_database(std::string(kLegacyConversation) + kLegacyChatMessages);
  ASSERT_NO_THROW(init_database(data_dir()));

  auto check = [](Connection& db) {
    EXPECT_EQ(db.table_columns("chat_messages"),
              (Rows{"id", "type", "name", "arguments", "message_id", "content", "timestamp",
                    "status", "result_data"}));
    EXPECT_FALSE(db.table_exists("chat_messages_new"));
    // Rows whose conversation_id names a conversation message move, with the old role (or
    // 'text') as type and created_at as timestamp.
    EXPECT_EQ(column_texts(db,
                           "SELECT id || '|' || type || '|' || message_id || '|' || content || '|' "
                           "|| timestamp || '|' || quote(name) || quote(status) FROM chat_messages "
                           "ORDER BY id"),
              (Rows{"1|user|msg-1|hello|2024-01-01 00:00:00|NULLNULL",
                    "2|text|msg-1|no role|2024-01-01 00:00:01|NULLNULL"}));
    // The others are kept whole, every old column included, beside the table.
    EXPECT_EQ(column_texts(db,
                           "SELECT id || '|' || role || '|' || quote(conversation_id) || '|' || "
                           "content || '|' || created_at || '|' || tokens FROM "
                           "chat_messages_unmigrated ORDER BY id"),
              (Rows{"3|assistant|'conv-1'|names a conversation|2024-01-02 00:00:00|7",
                    "4|user|NULL|names nothing|2024-01-03 00:00:00|8"}));
    EXPECT_EQ(column_texts(db, "SELECT \"table\" FROM pragma_foreign_key_check"), Rows{});
    // The older conversation messages gained the later columns, with their defaults.
    EXPECT_EQ(
        column_texts(
            db, "SELECT turn_status || '|' || quote(parent_message_id) FROM conversation_messages"),
        Rows{"pending|NULL"});
  };
  with_database(check);

  // The next start finds the current layout and changes nothing.
  testing::reset_database();
  init_database(data_dir());
  with_database(check);
}

TEST_F(LegacyMigration, ARebuildCutShortEarlierIsCompletedWithoutDuplicates) {
  // An older version stopped after copying one row into chat_messages_new.
  write_legacy_database(std::string(kLegacyConversation) + kLegacyChatMessages + R"sql(
CREATE TABLE chat_messages_new (id TEXT NOT NULL, type TEXT NOT NULL, name TEXT, arguments TEXT,
  message_id TEXT NOT NULL, content TEXT, timestamp TEXT DEFAULT CURRENT_TIMESTAMP,
  status INTEGER, result_data TEXT, PRIMARY KEY (id, message_id),
  FOREIGN KEY (message_id) REFERENCES conversation_messages(message_id));
INSERT INTO chat_messages_new (id, type, message_id, content, timestamp)
  VALUES ('1', 'user', 'msg-1', 'hello', '2024-01-01 00:00:00');
)sql");
  ASSERT_NO_THROW(init_database(data_dir()));
  with_database([](Connection& db) {
    EXPECT_EQ(column_texts(db, "SELECT id || ':' || content FROM chat_messages ORDER BY id"),
              (Rows{"1:hello", "2:no role"}));
    EXPECT_EQ(column_texts(db, "SELECT id FROM chat_messages_unmigrated ORDER BY id"),
              (Rows{"3", "4"}));
    EXPECT_FALSE(db.table_exists("chat_messages_new"));
  });
}

TEST_F(LegacyMigration, ChatMessagesThatAllFitLeaveNoSideTable) {
  write_legacy_database(std::string(kLegacyConversation) + R"sql(
CREATE TABLE chat_messages (id INTEGER PRIMARY KEY, role TEXT, conversation_id TEXT,
  content TEXT, created_at TEXT);
INSERT INTO chat_messages VALUES (7, 'user', 'msg-1', 'fits', '2024-01-01 00:00:00');
)sql");
  init_database(data_dir());
  with_database([](Connection& db) {
    EXPECT_EQ(column_texts(db, "SELECT id || ':' || type FROM chat_messages"), Rows{"7:user"});
    EXPECT_FALSE(db.table_exists("chat_messages_unmigrated"));
  });
}

TEST_F(LegacyMigration, OlderTablesKeepTheirRowsAndGainTheLaterColumns) {
  struct Case {
    const char* name;
    const char* legacy_sql;
    const char* query;  // one text per row, after start-up
    Rows expected;
  };
  const Case cases[] = {
      {"requirements without is_draft and archived_at",
       "CREATE TABLE requirements (id INTEGER PRIMARY KEY AUTOINCREMENT, subject TEXT NOT NULL,"
       " status TEXT DEFAULT 'created');"
       "INSERT INTO requirements (subject, status) VALUES ('a', 'done'), ('b', NULL);",
       "SELECT subject || '|' || quote(status) || '|' || is_draft || '|' || quote(archived_at) "
       "FROM requirements ORDER BY id",
       {"a|'done'|0|NULL", "b|NULL|0|NULL"}},
      {"voice_clones before speaker ids and the later columns",
       "CREATE TABLE voice_clones (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,"
       " voice_path TEXT, created_at TEXT);"
       "INSERT INTO voice_clones (name, voice_path) VALUES ('one', '/v1'), ('two', NULL);",
       "SELECT name || '|' || speaker_id || '|' || quote(voice_path) || '|' || tags || '|' || "
       "status || '|' || visibility || '|' || language || '|' || denoise_enabled || '|' || "
       "source_audio_duration_sec || '|' || quote(updated_at) FROM voice_clones ORDER BY id",
       {"one|legacy_1|'/v1'|[]|draft|private|cn|0|0.0|''",
        "two|legacy_2|NULL|[]|draft|private|cn|0|0.0|''"}},
      {"voice_clones with some speaker ids already set",
       "CREATE TABLE voice_clones (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,"
       " speaker_id TEXT);"
       "INSERT INTO voice_clones (name, speaker_id) VALUES ('a', 'spk-a'), ('b', ''), ('c', NULL);",
       "SELECT name || '|' || speaker_id FROM voice_clones ORDER BY id",
       {"a|spk-a", "b|legacy_2", "c|legacy_3"}},
      {"test_api_projects without project_path",
       "CREATE TABLE test_api_projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, project_id TEXT,"
       " spec TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')),"
       " updated_at TEXT NOT NULL DEFAULT (datetime('now')));"
       "INSERT INTO test_api_projects (id, name, spec) VALUES ('t1', 'T1', '{}'), ('t2', 'T2', "
       "NULL);",
       "SELECT id || '|' || quote(spec) || '|' || quote(project_path) FROM test_api_projects ORDER "
       "BY id",
       {"t1|'{}'|NULL", "t2|NULL|NULL"}},
      {"conversation_compactions before the later columns",
       "CREATE TABLE conversation_compactions (id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL,"
       " project_id TEXT NOT NULL, summary_text TEXT NOT NULL DEFAULT '', summary_json TEXT,"
       " compacted_message_ids_json TEXT NOT NULL DEFAULT '[]', boundary_message_id TEXT,"
       " source_message_count INTEGER NOT NULL DEFAULT 0,"
       " summarized_turn_count INTEGER NOT NULL DEFAULT 0,"
       " created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),"
       " updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')));"
       "INSERT INTO conversation_compactions (id, conversation_id, project_id, summary_text)"
       " VALUES ('c1', 'conv', 'p', 'sum');",
       "SELECT summary_text || '|' || quote(latest_tool_batch_summary_id) || '|' || "
       "reactive_compact_used || '|' || token_estimate_before || '|' || token_estimate_after || "
       "'|' || quote(model_type) || '|' || quote(model_version) || '|' || quote(summary_hash) "
       "FROM conversation_compactions",
       {"sum|NULL|0|0|0|NULL|NULL|''"}},
      {"connections before the SSL and time-out columns",
       "CREATE TABLE connections (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,"
       " type TEXT NOT NULL, host TEXT, port INTEGER, username TEXT, password TEXT,"
       " save_password INTEGER DEFAULT 0, remarks TEXT, created_at INTEGER, updated_at INTEGER);"
       "INSERT INTO connections (name, type, host, port) VALUES ('db', 'mysql', 'h', 3306);",
       "SELECT name || '|' || host || '|' || port || '|' || quote(charset_id) || '|' || "
       "keepalive_interval || '|' || connection_timeout || '|' || read_timeout || '|' || "
       "write_timeout || '|' || mysql_ssl_mode || '|' || quote(mysql_ssl_ca) FROM connections",
       {"db|h|3306|NULL|30|30|30|30|disabled|NULL"}},
      {"book library before toc_level and metadata_version",
       "CREATE TABLE books (id TEXT PRIMARY KEY, remote_id TEXT, archive_id TEXT, title TEXT NOT "
       "NULL,"
       " group_id TEXT, is_pinned INTEGER NOT NULL DEFAULT 0,"
       " is_on_bookshelf INTEGER NOT NULL DEFAULT 1, updated_at TEXT);"
       "CREATE TABLE local_chapters (id TEXT PRIMARY KEY, book_id TEXT NOT NULL, title TEXT NOT "
       "NULL,"
       " content TEXT NOT NULL, chapter_index INTEGER NOT NULL);"
       "INSERT INTO books (id, title) VALUES ('b', 'Book');"
       "INSERT INTO local_chapters VALUES ('c', 'b', 'Ch', 'text', 0);",
       "SELECT b.title || '|' || b.metadata_version || '|' || c.title || '|' || c.toc_level "
       "FROM books b JOIN local_chapters c ON c.book_id = b.id",
       {"Book|0|Ch|0"}},
      {"prompt_categories before is_system",
       "CREATE TABLE prompt_categories (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,"
       " icon TEXT, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
       "INSERT INTO prompt_categories (name) VALUES ('mine');",
       "SELECT name || '|' || is_system FROM prompt_categories",
       {"mine|0"}},
  };
  for (const Case& c : cases) {
    testing::reset_database();
    halcyra::testing::TempDir dir;
    write_legacy_database(c.legacy_sql, dir.path().string());
    try {
      init_database(dir.path().string());
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": start-up failed: " << e.what();
      continue;
    }
    with_database(
        [&](Connection& db) { EXPECT_EQ(column_texts(db, c.query), c.expected) << c.name; });
  }
}

TEST_F(LegacyMigration, AddedColumnsKeepTheirRules) {
  write_legacy_database(
      "CREATE TABLE connections (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,"
      " type TEXT NOT NULL);"
      "CREATE TABLE voice_clones (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL);"
      "INSERT INTO voice_clones (name) VALUES ('old');");
  init_database(data_dir());
  with_database([](Connection& db) {
    // The added mysql_ssl_mode checks its values, unlike the column of a fresh table.
    db.execute(
        "INSERT INTO connections (name, type, mysql_ssl_mode) VALUES ('a', 'mysql', 'verify-ca')");
    EXPECT_THROW(
        db.execute(
            "INSERT INTO connections (name, type, mysql_ssl_mode) VALUES ('b', 'mysql', 'bogus')"),
        SqliteError);
    // speaker_id is unique through the index made after the legacy ids were given.
    EXPECT_EQ(
        column_texts(
            db,
            "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'voice_clones'"),
        Rows{"idx_voice_clones_speaker_id"});
    EXPECT_THROW(
        db.execute("INSERT INTO voice_clones (name, speaker_id) VALUES ('new', 'legacy_1')"),
        SqliteError);
  });
}

// SQLite connections saved while their file's name was read trimmed: one whose file exists only
// trimmed is brought to that name, once; every other keeps its text, whatever start-up follows.
TEST_F(LegacyMigration, ASqliteFileThatExistsOnlyTrimmedIsTheSavedOneFromThenOn) {
  const std::filesystem::path files = std::filesystem::path(data_dir()) / "files";
  std::filesystem::create_directories(files);
  const std::string f = files.string() + "/";
  for (const char* name : {"t.db", "both.db", "both.db ", "lead.db"})
    std::ofstream(f + name) << "x";
  struct Case {
    const char* type;
    std::string saved;
    std::string after;
  };
  const Case cases[] = {
      {"sqlite", f + "t.db ", f + "t.db"},          // only the trimmed twin exists
      {"sqlite", "  " + f + "lead.db\n", f + "lead.db"},
      {"sqlite", f + "both.db ", f + "both.db "},   // its own file exists: kept
      {"sqlite", f + "none.db ", f + "none.db "},   // neither exists: kept
      {"sqlite", f + "t.db", f + "t.db"},
      {"mysql", " " + f + "t.db", " " + f + "t.db"},  // no file's name
  };
  std::string sql =
      "CREATE TABLE connections (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,"
      " type TEXT NOT NULL, host TEXT);";
  Rows expected;
  int n = 0;
  for (const auto& c : cases) {
    sql += "INSERT INTO connections (name, type, host) VALUES ('c" + std::to_string(n++) +
           "', '" + c.type + "', '" + c.saved + "');";
    expected.push_back(c.after);
  }
  write_legacy_database(sql);
  open_main_database(data_dir()).close();
  std::filesystem::remove(f + "t.db");  // a later start finds the saved name as it is now
  Connection db = open_main_database(data_dir());
  EXPECT_EQ(column_texts(db, "SELECT host FROM connections ORDER BY id"), expected);
}

TEST_F(LegacyMigration, DuplicatesUnderANewUniqueIndexStopStartUp) {
  struct Case {
    const char* name;
    const char* table;
    const char* legacy_sql;
    const char* failure;
  };
  const Case cases[] = {
      {"two voice clones with one speaker id", "voice_clones",
       "CREATE TABLE voice_clones (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,"
       " speaker_id TEXT);"
       "INSERT INTO voice_clones (name, speaker_id) VALUES ('a', 'same'), ('b', 'same');",
       "UNIQUE constraint failed: voice_clones.speaker_id"},
      {"two API test projects with one path", "test_api_projects",
       "CREATE TABLE test_api_projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, project_path "
       "TEXT);"
       "INSERT INTO test_api_projects VALUES ('a', 'A', '/x'), ('b', 'B', '/x');",
       "UNIQUE constraint failed: test_api_projects.project_path"},
  };
  for (const Case& c : cases) {
    testing::reset_database();
    halcyra::testing::TempDir dir;
    write_legacy_database(c.legacy_sql, dir.path().string());
    try {
      init_database(dir.path().string());
      ADD_FAILURE() << c.name << ": start-up went on";
    } catch (const SqliteError& e) {
      EXPECT_STREQ(e.what(), c.failure) << c.name;
    }
    EXPECT_THROW(database(), DatabaseNotInitialized) << c.name;
    // The rows are untouched, and so is the rest of the file: the steps commit together.
    Connection plain = Connection::open(database_file(dir.path().string()));
    EXPECT_FALSE(plain.table_exists("projects")) << c.name;
    EXPECT_EQ(plain.query_value<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + c.table), 2)
        << c.name;
  }
}

}  // namespace
}  // namespace halcyra::db::test
