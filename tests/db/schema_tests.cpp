// What the tables of a fresh database hold and refuse: seed rows, defaults, constraints,
// references and their delete actions.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "tests/db/db_test_support.hpp"

namespace halcyra::db::test {
namespace {

class FreshSchema : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    init_database(data_dir());
  }
  template <class F>
  auto with_db(F&& work) {
    return with_database(std::forward<F>(work));
  }
};

TEST_F(FreshSchema, SeedRowsArePresentOnce) {
  with_db([](Connection& db) {
    EXPECT_EQ(
        column_texts(db, "SELECT id || '|' || quote(selected_model_id) FROM ai_model_settings"),
        std::vector<std::string>{"1|NULL"});
    EXPECT_EQ(
        column_texts(db, "SELECT id || '|' || name || '|' || command_path FROM voice_configs"),
        std::vector<std::string>{"1|默认Voice配置|"});
    EXPECT_EQ(
        column_texts(db,
                     "SELECT action_key || '|' || action_name || '|' || category || '|' || "
                     "default_shortcut || '|' || current_shortcut || '|' || description || "
                     "'|' || enabled FROM shortcut_keys ORDER BY id"),
        (std::vector<std::string>{
            "screenshot_fullscreen|全屏截图|截图|Ctrl+Alt+S|Ctrl+Alt+S|截取整个屏幕|1",
            "screenshot_region|区域截图|截图|Ctrl+Alt+A|Ctrl+Alt+A|拖拽选择截图区域|1",
            "record_audio_press_hold|按住录音|语音|Option|Option|按住时持续录音，松开时停止|1",
            "record_audio_toggle|切换录音|语音|Ctrl+Shift+Space|Ctrl+Shift+Space|"
            "按一次开始，再按停止|1"}));
    EXPECT_EQ(column_texts(
                  db, "SELECT id || '|' || name || '|' || description FROM charsets ORDER BY id"),
              (std::vector<std::string>{
                  "1|utf8mb4|UTF-8 Unicode", "2|utf8|UTF-8 Unicode",
                  "3|latin1|cp1252 West European", "4|gbk|GBK Simplified Chinese",
                  "5|gb2312|GB2312 Simplified Chinese", "6|big5|Big5 Traditional Chinese"}));
    // Every other table starts empty.
    for (const char* table : {"projects", "chat_messages", "requirements", "voice_clones",
                              "connections", "books", "kv_store", "translation_models"})
      EXPECT_EQ(db.query_value<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table), 0)
          << table;
  });
}

TEST_F(FreshSchema, DefaultsTakeTheirDeclaredForms) {
  with_db([](Connection& db) {
    db.execute(
        "INSERT INTO projects (project_id, project_name, project_path) VALUES ('p', 'P', '/p')");
    db.execute("INSERT INTO planner_tabs (name) VALUES ('t')");
    db.execute("INSERT INTO pm_records (project_id, kind) VALUES ('p', 'plan')");
    db.execute("INSERT INTO i18n_settings DEFAULT VALUES");
    db.execute("INSERT INTO connections (name, type) VALUES ('c', 'mysql')");
    db.execute(
        "INSERT INTO conversations (conversation_id, project_id, user_id) VALUES ('c1', 'p', 'u')");
    db.execute("INSERT INTO conversation_messages (message_id, project_id) VALUES ('m1', 'p')");
    db.execute("INSERT INTO chat_messages (id, type, message_id) VALUES ('x', 'text', 'm1')");

    const std::regex seconds(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    const std::regex iso_millis(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    EXPECT_TRUE(
        std::regex_match(db.query_value<std::string>("SELECT created_at FROM projects"), seconds));
    EXPECT_TRUE(std::regex_match(db.query_value<std::string>("SELECT timestamp FROM chat_messages"),
                                 seconds));
    EXPECT_TRUE(std::regex_match(db.query_value<std::string>("SELECT created_at FROM planner_tabs"),
                                 iso_millis));
    EXPECT_EQ(db.query_value<std::string>(
                  "SELECT typeof(sort_order) || ':' || sort_order FROM pm_records"),
              "real:65535.0");
    EXPECT_EQ(db.query_value<std::string>(
                  "SELECT user_id || '|' || language || '|' || follow_system_language || '|' || "
                  "fallback_language FROM i18n_settings"),
              "default|en-US|0|en-US");
    EXPECT_EQ(db.query_value<std::string>("SELECT turn_status FROM conversation_messages"),
              "pending");
    EXPECT_EQ(db.query_value<std::string>("SELECT mysql_ssl_mode || '|' || keepalive_interval || "
                                          "'|' || save_password FROM connections"),
              "disabled|30|0");
    // Unix seconds, not text.
    auto created = db.query_value<std::int64_t>("SELECT created_at FROM connections");
    EXPECT_LE(std::abs(created - static_cast<std::int64_t>(std::time(nullptr))), 5);
  });
}

TEST_F(FreshSchema, ReferencesPointWhereTheOwnersExpect) {
  // Every foreign key of the main database: child, column, parent, parent column, ON DELETE.
  const std::vector<std::string> expected = {
      "api_environment_variables.environment_id>api_environments.id:NO ACTION",
      "api_environments.project_id>projects.project_id:NO ACTION",
      "backups.connection_id>connections.id:NO ACTION",
      "books.group_id>bookshelf_groups.id:SET NULL",
      "canvas_projects.project_id>projects.project_id:NO ACTION",
      "chat_messages.message_id>conversation_messages.message_id:NO ACTION",
      "connections.charset_id>charsets.id:NO ACTION",
      "conversation_compactions.conversation_id>conversations.conversation_id:NO ACTION",
      "conversation_messages.conversation_id>conversations.conversation_id:NO ACTION",
      "conversation_messages.project_id>projects.project_id:NO ACTION",
      "conversation_runtime_state.conversation_id>conversations.conversation_id:NO ACTION",
      "conversations.project_id>projects.project_id:NO ACTION",
      "db_users.connection_id>connections.id:CASCADE",
      "file_history.file_id>files.file_id:NO ACTION",
      "file_history.project_id>projects.project_id:NO ACTION",
      "files.project_id>projects.project_id:NO ACTION",
      "local_chapters.book_id>books.id:CASCADE",
      "notes.project_id>projects.project_id:NO ACTION",
      "operation_files.conversation_id>conversations.conversation_id:NO ACTION",
      "operation_files.project_id>projects.project_id:NO ACTION",
      "prompt_contents.category_id>prompt_categories.id:NO ACTION",
      "query_history.connection_id>connections.id:NO ACTION",
      "reading_annotations.book_id>books.id:CASCADE",
      "reading_annotations.chapter_id>local_chapters.id:CASCADE",
      "reading_progress.book_id>books.id:CASCADE",
      "saved_queries.connection_id>connections.id:NO ACTION",
      "screenshots.project_id>projects.project_id:NO ACTION",
      "terminal_sessions.project_id>projects.project_id:NO ACTION",
      "test_api_projects.project_id>projects.project_id:NO ACTION",
      "tool_batch_summaries.conversation_id>conversations.conversation_id:NO ACTION",
  };
  with_db([&](Connection& db) {
    EXPECT_EQ(column_texts(db,
                           "SELECT m.name || '.' || f.\"from\" || '>' || f.\"table\" || '.' || "
                           "f.\"to\" || ':' || f.on_delete FROM sqlite_master m, "
                           "pragma_foreign_key_list(m.name) f WHERE m.type = 'table' ORDER BY 1"),
              expected);
  });
}

TEST_F(FreshSchema, ConstraintsRefuseWhatTheOwnersMustNotStore) {
  struct Case {
    const char* statement;
    const char* failure;  // nullptr: accepted
  };
  const Case cases[] = {
      {"INSERT INTO ai_model_settings (id) VALUES (2)", "CHECK constraint failed: id = 1"},
      {"INSERT INTO projects (project_id, project_name, project_path) VALUES ('q', 'Q', '/p')",
       "UNIQUE constraint failed: projects.project_path"},
      {"INSERT INTO files (project_id, file_path, file_name) VALUES ('nope', '/x', 'x')",
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO files (project_id, file_path, file_name) VALUES (NULL, '/x', 'x')", nullptr},
      {"INSERT INTO files (project_id, file_path, file_name) VALUES (NULL, '/x', 'y')",
       "UNIQUE constraint failed: files.file_path"},
      {"INSERT INTO i18n_settings DEFAULT VALUES", nullptr},
      {"INSERT INTO i18n_settings (language) VALUES ('zh-CN')",
       "UNIQUE constraint failed: i18n_settings.user_id"},
      {"INSERT INTO chat_messages (id, type, message_id) VALUES ('x', 'text', 'no-message')",
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO connections (name, type) VALUES ('o', 'oracle')",
       "CHECK constraint failed: type IN ('mysql', 'postgresql', 'sqlite', 'redis')"},
      {"INSERT INTO connections (name, type) VALUES ('c', 'redis')",
       "UNIQUE constraint failed: connections.name"},
      {"INSERT INTO saved_queries (connection_id, db_name, name, sql_text) VALUES (1, 'd', 'q', "
       "'s')",
       "UNIQUE constraint failed: saved_queries.connection_id, saved_queries.db_name, "
       "saved_queries.name"},
      {"INSERT INTO saved_queries (connection_id, db_name, name, sql_text) VALUES (1, 'e', 'q', "
       "'s')",
       nullptr},
      {"INSERT INTO query_history (connection_id, sql_text) VALUES (99, 's')",
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO books (id, title, remote_id) VALUES ('b2', 'B2', 'r')",
       "UNIQUE constraint failed: books.remote_id"},
      {"INSERT INTO books (id, title, archive_id) VALUES ('b3', 'B3', 'a')",
       "UNIQUE constraint failed: books.archive_id"},
      {"INSERT INTO books (id, title) VALUES ('b4', 'B4')", nullptr},
      {"INSERT INTO books (id, title, group_id) VALUES ('b5', 'B5', 'no-group')",
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO local_chapters (id, book_id, title, content, chapter_index) "
       "VALUES ('c2', 'b', 't', 'x', 0)",
       "UNIQUE constraint failed: local_chapters.book_id, local_chapters.chapter_index"},
      {"INSERT INTO reading_progress (id, book_id) VALUES ('r2', 'b')",
       "UNIQUE constraint failed: reading_progress.book_id"},
      {"INSERT INTO library_tts_models (id, model_type, model_dir) VALUES ('t2', 'kokoro', '/m')",
       "UNIQUE constraint failed: library_tts_models.model_type"},
      {"INSERT INTO prompt_contents (category_id, content) VALUES (42, 'c')",
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO test_api_projects (id, name, project_path) VALUES ('t2', 'T2', '/api')",
       "UNIQUE constraint failed: test_api_projects.project_path"},
      {"INSERT INTO test_api_projects (id, name, project_path) VALUES ('t3', 'T3', '')", nullptr},
      {"INSERT INTO test_api_projects (id, name, project_path) VALUES ('t4', 'T4', '')", nullptr},
      {"INSERT INTO test_api_projects (id, name) VALUES ('t5', 'T5')", nullptr},
      {"INSERT INTO voice_clones (name, speaker_id) VALUES ('v2', 's')",
       "UNIQUE constraint failed: voice_clones.speaker_id"},
      {"INSERT INTO kv_store (key, value) VALUES ('k', 'v1')", nullptr},
      {"INSERT OR REPLACE INTO kv_store (key, value) VALUES ('k', 'v2')", nullptr},
  };
  with_db([&](Connection& db) {
    db.execute_batch(
        "INSERT INTO projects (project_id, project_name, project_path) VALUES ('p', 'P', '/p');"
        "INSERT INTO connections (name, type) VALUES ('c', 'mysql');"
        "INSERT INTO saved_queries (connection_id, db_name, name, sql_text) VALUES (1, 'd', 'q', "
        "'s');"
        "INSERT INTO books (id, title, remote_id, archive_id) VALUES ('b', 'B', 'r', 'a');"
        "INSERT INTO local_chapters (id, book_id, title, content, chapter_index) VALUES ('c', 'b', "
        "'t', 'x', 0);"
        "INSERT INTO reading_progress (id, book_id) VALUES ('r', 'b');"
        "INSERT INTO library_tts_models (id, model_type, model_dir) VALUES ('t', 'kokoro', '/m');"
        "INSERT INTO test_api_projects (id, name, project_path) VALUES ('t1', 'T1', '/api');"
        "INSERT INTO voice_clones (name, speaker_id) VALUES ('v1', 's');");
    for (const Case& c : cases) {
      try {
        db.execute(c.statement);
        EXPECT_EQ(c.failure, nullptr) << c.statement << " was accepted";
      } catch (const SqliteError& e) {
        EXPECT_STREQ(e.what(), c.failure ? c.failure : "(accepted)") << c.statement;
      }
    }
    EXPECT_EQ(db.query_value<std::string>("SELECT value FROM kv_store WHERE key = 'k'"), "v2");
  });
}

TEST_F(FreshSchema, DeletesCascadeOnlyWhereDeclared) {
  with_db([](Connection& db) {
    db.execute_batch(
        "INSERT INTO bookshelf_groups (id, name) VALUES ('g', 'G');"
        "INSERT INTO books (id, title, group_id) VALUES ('b1', 'B1', 'g'), ('b2', 'B2', 'g');"
        "INSERT INTO local_chapters (id, book_id, title, content, chapter_index) VALUES"
        "  ('c1', 'b1', 't', 'x', 0), ('c2', 'b1', 't', 'x', 1), ('c3', 'b2', 't', 'x', 0);"
        "INSERT INTO reading_progress (id, book_id) VALUES ('r1', 'b1');"
        "INSERT INTO reading_annotations (id, book_id, chapter_id, start_offset, end_offset,"
        "  selected_text) VALUES ('a1', 'b1', 'c1', 0, 1, 's'), ('a2', 'b2', 'c3', 0, 1, 's');"
        "INSERT INTO connections (name, type) VALUES ('c', 'mysql'), ('d', 'sqlite');"
        "INSERT INTO db_users (connection_id, username) VALUES (1, 'u'), (2, 'v');"
        "INSERT INTO query_history (connection_id, sql_text) VALUES (2, 's');"
        "INSERT INTO prompt_categories (name) VALUES ('cat');"
        "INSERT INTO prompt_contents (category_id, content) VALUES (1, 'p');");

    db.execute("DELETE FROM local_chapters WHERE id = 'c3'");
    EXPECT_EQ(column_texts(db, "SELECT id FROM reading_annotations"),
              std::vector<std::string>{"a1"});
    db.execute("DELETE FROM books WHERE id = 'b1'");
    EXPECT_EQ(column_texts(db, "SELECT id FROM local_chapters"), std::vector<std::string>{});
    EXPECT_EQ(db.query_value<std::int64_t>("SELECT COUNT(*) FROM reading_progress"), 0);
    EXPECT_EQ(db.query_value<std::int64_t>("SELECT COUNT(*) FROM reading_annotations"), 0);
    db.execute("DELETE FROM bookshelf_groups WHERE id = 'g'");
    EXPECT_EQ(column_texts(db, "SELECT quote(group_id) FROM books"),
              std::vector<std::string>{"NULL"});

    db.execute("DELETE FROM connections WHERE id = 1");
    EXPECT_EQ(column_texts(db, "SELECT username FROM db_users"), std::vector<std::string>{"v"});
    EXPECT_THROW(db.execute("DELETE FROM connections WHERE id = 2"), SqliteError);
    EXPECT_THROW(db.execute("DELETE FROM prompt_categories WHERE id = 1"), SqliteError);
    EXPECT_EQ(db.query_value<std::int64_t>("SELECT COUNT(*) FROM db_users"), 1);
  });
}

}  // namespace
}  // namespace halcyra::db::test
