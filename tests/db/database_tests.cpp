// Opening the main database and the one lock around its connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/log.hpp"
#include "app/setup.hpp"
#include "platform/desktop/single_instance.hpp"
#include "tests/db/db_test_support.hpp"
#include "tests/support/failing_allocations.hpp"

namespace halcyra::db::test {
namespace {

namespace fs = std::filesystem;

const std::set<std::string> kTables = {
    // core tables
    "projects", "files", "file_history", "conversations", "conversation_messages", "notes",
    "canvas_projects", "ai_models", "ai_models_v2", "ai_model_settings", "screenshots",
    "terminal_sessions", "operation_files", "operation_conversation_files", "api_environments",
    "api_environment_variables", "planner_tabs", "pm_records", "i18n_settings", "voice_configs",
    "voice_models", "voice_records", "translation_models", "lsp_plugins", "kv_store",
    // migrated feature tables
    "requirements", "voice_clones", "chat_messages", "test_api_projects",
    "conversation_compactions", "conversation_runtime_state", "tool_batch_summaries",
    // prompt, library and shortcut tables
    "shortcut_keys", "prompt_categories", "prompt_contents", "bookshelf_groups", "books",
    "local_chapters", "reading_progress", "reading_annotations", "archive_items",
    "library_tts_models",
    // database-client store
    "charsets", "connections", "query_history", "saved_queries", "backups", "db_users"};

const std::set<std::string> kIndexes = {"idx_ai_models_v2_enabled",
                                        "idx_ai_models_v2_provider",
                                        "idx_ai_models_v2_category",
                                        "idx_ai_models_v2_selected",
                                        "idx_pm_records_project_kind",
                                        "idx_voice_clones_speaker_id",
                                        "idx_test_api_projects_project_path",
                                        "idx_conversation_compactions_conversation_created",
                                        "idx_conversation_runtime_state_project",
                                        "idx_conversation_messages_conversation_created",
                                        "idx_chat_messages_message_timestamp",
                                        "idx_tool_batch_summaries_conversation_created",
                                        "idx_tool_batch_summaries_pending",
                                        "idx_books_bookshelf",
                                        "idx_books_group",
                                        "idx_books_remote_id",
                                        "idx_books_archive_id",
                                        "idx_local_chapters_book_index",
                                        "idx_local_chapters_book",
                                        "idx_reading_progress_updated",
                                        "idx_reading_annotations_chapter",
                                        "idx_archive_items_created",
                                        "idx_query_history_connection_id",
                                        "idx_saved_queries_connection_db",
                                        "idx_backups_connection_db",
                                        "idx_db_users_connection_id",
                                        // the lookup indexes
                                        "idx_files_project_path",
                                        "idx_file_history_file_latest",
                                        "idx_file_history_project",
                                        "idx_conversations_project_user_updated",
                                        "idx_conversation_messages_project",
                                        "idx_conversation_messages_operation",
                                        "idx_conversation_compactions_project",
                                        "idx_tool_batch_summaries_project",
                                        "idx_notes_project_updated",
                                        "idx_notes_path",
                                        "idx_canvas_projects_project",
                                        "idx_screenshots_project",
                                        "idx_terminal_sessions_project",
                                        "idx_terminal_sessions_open",
                                        "idx_operation_files_conversation",
                                        "idx_operation_files_project",
                                        "idx_operation_files_operation",
                                        "idx_operation_files_path",
                                        "idx_operation_files_status",
                                        "idx_operation_conversation_files_project",
                                        "idx_operation_conversation_files_conversation",
                                        "idx_api_environments_project",
                                        "idx_api_environment_variables_environment",
                                        "idx_test_api_projects_project",
                                        "idx_planner_tabs_project",
                                        "idx_requirements_conversation_task",
                                        "idx_requirements_project",
                                        "idx_requirements_parent",
                                        "idx_requirements_tab",
                                        "idx_pm_records_requirement",
                                        "idx_pm_records_parent",
                                        "idx_prompt_contents_category",
                                        "idx_prompt_contents_featured",
                                        "idx_prompt_contents_active",
                                        "idx_reading_annotations_chapter_id",
                                        "idx_connections_charset"};

std::vector<std::string> last_columns(Connection& db, std::string_view table, std::size_t n) {
  std::vector<std::string> columns = db.table_columns(table);
  return std::vector<std::string>(columns.end() - static_cast<std::ptrdiff_t>(n), columns.end());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

using DatabaseOpen = DatabaseTest;

TEST_F(DatabaseOpen, AFreshFolderGetsEveryTableAndIndex) {
  init_database(data_dir());
  EXPECT_TRUE(fs::is_regular_file(file()));

  with_database([&](Connection& db) {
    EXPECT_EQ(schema_names(db, "table"), kTables);
    EXPECT_EQ(schema_names(db, "index"), kIndexes);
    // The later columns come last, in this order, on a fresh database too.
    EXPECT_EQ(last_columns(db, "conversation_messages", 2),
              (std::vector<std::string>{"turn_status", "parent_message_id"}));
    EXPECT_EQ(last_columns(db, "requirements", 2),
              (std::vector<std::string>{"is_draft", "archived_at"}));
    EXPECT_EQ(db.table_columns("voice_clones").size(), 24u);
  });
}

TEST_F(DatabaseOpen, ReopeningChangesNothingAndKeepsTheUsersRows) {
  init_database(data_dir());
  std::string schema_before;
  with_database([&](Connection& db) {
    for (const std::string& sql : column_texts(db, "SELECT sql FROM sqlite_master ORDER BY name"))
      schema_before += sql + "\n";
    db.execute("UPDATE voice_configs SET name = 'mine' WHERE id = 1");
    db.execute(
        "UPDATE shortcut_keys SET current_shortcut = 'Ctrl+Q' WHERE action_key = "
        "'screenshot_region'");
    db.execute("DELETE FROM shortcut_keys WHERE action_key = 'record_audio_toggle'");
    db.execute("UPDATE charsets SET description = 'changed' WHERE name = 'gbk'");
    db.execute("DELETE FROM charsets WHERE name = 'latin1'");
  });
  testing::reset_database();

  init_database(data_dir());
  with_database([&](Connection& db) {
    std::string schema_after;
    for (const std::string& sql : column_texts(db, "SELECT sql FROM sqlite_master ORDER BY name"))
      schema_after += sql + "\n";
    EXPECT_EQ(schema_after, schema_before);

    EXPECT_EQ(column_texts(db, "SELECT name FROM voice_configs"), std::vector<std::string>{"mine"});
    EXPECT_EQ(column_texts(db, "SELECT id FROM ai_model_settings"), std::vector<std::string>{"1"});
    EXPECT_EQ(column_texts(db, "SELECT current_shortcut FROM shortcut_keys ORDER BY id"),
              (std::vector<std::string>{"Ctrl+Alt+S", "Ctrl+Q", "Option", "Ctrl+Shift+Space"}));
    EXPECT_EQ(db.query_value<std::string>("SELECT description FROM charsets WHERE name = 'gbk'"),
              "changed");
    // A deleted seed row comes back under a new id; the others keep theirs.
    EXPECT_EQ(column_texts(db, "SELECT name || ':' || id FROM charsets WHERE id <= 6 ORDER BY id"),
              (std::vector<std::string>{"utf8mb4:1", "utf8:2", "gbk:4", "gb2312:5", "big5:6"}));
    EXPECT_GT(db.query_value<std::int64_t>("SELECT id FROM charsets WHERE name = 'latin1'"), 6);
  });
}

// A start after one that ran every step runs only the default rows, unless something changed
// the schema since or another build wrote the file: then every step runs again.
TEST_F(DatabaseOpen, ASchemaChangedSinceTheLastStartIsMendedAgain) {
  struct Case {
    const char* what;
    const char* sql;  // run on a plain connection between two starts
  };
  const Case cases[] = {
      {"a dropped index", "DROP INDEX idx_books_group"},
      {"a dropped table", "DROP TABLE kv_store"},
      {"a table dropped and its default row with it", "DROP TABLE ai_model_settings"},
      {"another build's mark", "PRAGMA user_version = 12345"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::reset_database();
    fs::remove_all(fs::path(data_dir()) / "database");
    init_database(data_dir());
    testing::reset_database();
    open_plain().execute_batch(c.sql);

    init_database(data_dir());
    with_database([&](Connection& db) {
      EXPECT_EQ(schema_names(db, "table"), kTables);
      EXPECT_EQ(schema_names(db, "index"), kIndexes);
      EXPECT_EQ(column_texts(db, "SELECT id FROM ai_model_settings"), std::vector<std::string>{"1"});
      EXPECT_NE(db.query_value<std::int64_t>("PRAGMA user_version"), 12345);
    });
  }
  // Default rows deleted without a schema change come back too.
  testing::reset_database();
  open_plain().execute_batch(
      "DELETE FROM ai_model_settings; DELETE FROM voice_configs; DELETE FROM shortcut_keys;");
  init_database(data_dir());
  with_database([&](Connection& db) {
    EXPECT_EQ(column_texts(db, "SELECT id FROM ai_model_settings"), std::vector<std::string>{"1"});
    EXPECT_EQ(column_texts(db, "SELECT id FROM voice_configs"), std::vector<std::string>{"1"});
    EXPECT_EQ(db.query_value<std::int64_t>("SELECT count(*) FROM shortcut_keys"), 4);
  });
}

TEST_F(DatabaseOpen, RunsInWalModeWithForeignKeysAndABusyTimeout) {
  init_database(data_dir());
  EXPECT_EQ(open_plain().query_value<std::string>("PRAGMA journal_mode"), "wal");

  with_database([&](Connection& db) {
    EXPECT_EQ(db.query_value<std::int64_t>("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(db.query_value<std::int64_t>("PRAGMA busy_timeout"), 5000);
    db.execute(
        "INSERT INTO projects (project_id, project_name, project_path) VALUES ('p', 'P', '/p')");
    db.execute("INSERT INTO files (project_id, file_path, file_name) VALUES ('p', '/p/a', 'a')");
    try {
      db.execute("DELETE FROM projects WHERE project_id = 'p'");
      ADD_FAILURE() << "a referenced project was deleted";
    } catch (const SqliteError& e) {
      EXPECT_STREQ(e.what(), "FOREIGN KEY constraint failed");
    }
  });
}

TEST_F(DatabaseOpen, UseBeforeInitialisationIsAnInternalFault) {
  const std::function<void()> uses[] = {
      [] { database(); },
      [] { lock_database(); },
      [] { with_database([](Connection&) {}); },
  };
  for (const auto& use : uses) {
    try {
      use();
      ADD_FAILURE() << "no failure";
    } catch (const DatabaseNotInitialized& e) {
      EXPECT_STREQ(e.what(), "Database not initialized");
    }
  }
}

TEST_F(DatabaseOpen, ASecondInitialisationFailsAndTheFirstConnectionStays) {
  // On a fresh folder the first call opens the file at once; on one this build brought up to
  // date it leaves the open to the first use. A second call fails the same way either way.
  for (const bool brought_up_to_date : {false, true}) {
    SCOPED_TRACE(brought_up_to_date ? "a folder brought up to date" : "a fresh folder");
    testing::reset_database();
    fs::remove_all(fs::path(data_dir()) / "database");
    if (brought_up_to_date) {
      init_database(data_dir());
      testing::reset_database();
    }
    init_database(data_dir());
    halcyra::testing::TempDir other;
    try {
      init_database(other.path().string());
      ADD_FAILURE() << "a second initialisation succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Database already initialized");
    }
    // The second call ran its steps on a connection of its own before it failed.
    EXPECT_TRUE(fs::is_regular_file(database_file(other.path().string())));
    with_database([&](Connection& db) {
      EXPECT_EQ(fs::path(sqlite3_db_filename(db.handle(), "main")), fs::path(file()));
    });
  }
}

// A start on a file this build brought up to date reads its header only; the first use opens
// it the way a start would have, putting the default rows back. A write-ahead log with frames
// (another connection at work) makes the start open it at once.
TEST_F(DatabaseOpen, AFileBroughtUpToDateOpensOnFirstUse) {
  const fs::path wal = file() + "-wal";
  init_database(data_dir());
  testing::reset_database();
  EXPECT_FALSE(fs::exists(wal));
  open_plain().execute_batch("DELETE FROM ai_model_settings");
  fs::permissions(file(), fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);

  init_database(data_dir());
  // Narrowed to the owner at start, opened by nobody yet.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(wal));
  EXPECT_EQ(open_plain().query_value<std::int64_t>("SELECT count(*) FROM ai_model_settings"), 0);
  with_database([&](Connection& db) {
    EXPECT_EQ(column_texts(db, "SELECT id FROM ai_model_settings"), std::vector<std::string>{"1"});
  });
  EXPECT_TRUE(fs::exists(wal));
  testing::reset_database();

  // Another connection holds the file with a change in its log: the start opens it itself.
  Connection other = open_plain();
  other.execute_batch("DELETE FROM ai_model_settings");
  ASSERT_GT(fs::file_size(wal), 0u);
  init_database(data_dir());
  EXPECT_EQ(other.query_value<std::int64_t>("SELECT count(*) FROM ai_model_settings"), 1);
}

// A first use whose open fails throws that failure and leaves the open for the next use.
TEST_F(DatabaseOpen, AFailedFirstUseIsTriedAgainByTheNextOne) {
  init_database(data_dir());
  testing::reset_database();
  init_database(data_dir());
  const fs::path aside = file() + ".aside";
  fs::rename(file(), aside);
  fs::create_directories(file());  // a folder where the file should be
  EXPECT_THROW(database(), SqliteError);
  fs::remove(file());
  fs::rename(aside, file());
  EXPECT_EQ(with_database([](Connection& db) {
              return db.query_value<std::int64_t>("SELECT count(*) FROM ai_model_settings");
            }),
            1);
}

TEST_F(DatabaseOpen, AFileOrFolderInTheWayMakesTheOpenFail) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> block;
  };
  const Case cases[] = {
      {"a file named database",
       [](const fs::path& dir) { std::ofstream(dir / "database") << "x"; }},
      {"a folder named Halcyra.db",
       [](const fs::path& dir) { fs::create_directories(dir / "database" / "Halcyra.db"); }},
  };
  for (const Case& c : cases) {
    halcyra::testing::TempDir dir;
    c.block(dir.path());
    try {
      init_database(dir.path().string());
      ADD_FAILURE() << c.name << ": the open succeeded";
    } catch (const SqliteError& e) {
      EXPECT_EQ(e.what(), "unable to open database file: " + database_file(dir.path().string()))
          << c.name;
    }
    EXPECT_THROW(database(), DatabaseNotInitialized) << c.name;
  }
}

TEST_F(DatabaseOpen, TheSetupHookOpensItAndLogsTheStep) {
  app::StartupSteps steps;
  register_database_startup(steps);
  app::SetupOptions options;
  options.steps = &steps;
  options.background_services = false;
  options.register_deep_links = false;

  // A working folder: the two log lines around the step, and the database open afterwards.
  {
    app::App app{fs::path(data_dir())};
    auto lock = platform::FolderLock::try_take(data_dir(), platform::FolderHolderKind::BackEnd);
    options.folder_lock = &*lock;
    app::run_setup_hook(app, options);
    app::log::uninstall_logger();
    std::string log = read_file(app.paths().log_file());
    auto opening = log.find("[INFO] initializing database");
    auto opened = log.find("[INFO] database initialized");
    EXPECT_NE(opening, std::string::npos) << log;
    EXPECT_NE(opened, std::string::npos) << log;
    EXPECT_LT(opening, opened);
    EXPECT_NO_THROW(lock_database());
    app.shutdown();
  }
  testing::reset_database();

  // A folder where the file should be: the fatal start-up text.
  {
    halcyra::testing::TempDir blocked;
    fs::create_directories(blocked.path() / "database" / "Halcyra.db");
    app::App app(blocked.path());
    auto lock =
        platform::FolderLock::try_take(blocked.path(), platform::FolderHolderKind::BackEnd);
    options.folder_lock = &*lock;
    try {
      app::run_setup_hook(app, options);
      ADD_FAILURE() << "start-up went on";
    } catch (const app::FatalStartupError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Failed to initialize database: unable to open database file: " +
                    database_file(blocked.path().string()));
    }
    app::log::uninstall_logger();
    std::string log = read_file(app.paths().log_file());
    EXPECT_NE(log.find("initializing database"), std::string::npos);
    EXPECT_EQ(log.find("database initialized"), std::string::npos);
    app.shutdown();
  }
}

// ---- the lock ----

using DatabaseLockTest = DatabaseTest;

TEST_F(DatabaseLockTest, AFaultWhileHoldingTheLockPoisonsItForEveryLaterCaller) {
  struct Case {
    const char* name;
    std::function<void()> fault;
  };
  const Case cases[] = {
      {"a fault under a guard",
       [] {
         auto guard = lock_database();
         guard->execute("INSERT INTO planner_tabs (name) VALUES ('t')");
         throw std::logic_error("unexpected");
       }},
      {"a fault inside with_database",
       [] { with_database([](Connection&) { throw std::out_of_range("unexpected"); }); }},
  };
  for (const Case& c : cases) {
    testing::reset_database();
    init_database(data_dir());
    EXPECT_ANY_THROW(c.fault()) << c.name;
    for (int later = 0; later < 3; ++later) {
      EXPECT_THROW(lock_database(), app::Poisoned) << c.name;
      EXPECT_THROW(with_database([](Connection&) { return 1; }), app::Poisoned) << c.name;
    }
    EXPECT_FALSE(database().try_lock_value().has_value()) << c.name;
    try {
      lock_database();
    } catch (const app::Poisoned& e) {
      EXPECT_STREQ(e.what(), "poisoned lock: another task failed inside");
    }
  }
}

TEST_F(DatabaseLockTest, OrdinaryFailuresPassThroughWithoutPoisoningOrAnOpenTransaction) {
  init_database(data_dir());
  struct Case {
    const char* name;
    std::function<void(Connection&)> work;
    std::string text;
  };
  const Case cases[] = {
      {"an SQLite failure",
       [](Connection& db) { db.execute("INSERT INTO planner_tabs (name) VALUES (NULL)"); },
       "NOT NULL constraint failed: planner_tabs.name"},
      {"an application error",
       [](Connection& db) {
         db.execute_batch("BEGIN");
         db.execute("INSERT INTO planner_tabs (name) VALUES ('half done')");
         throw app::AppError::not_found("tab");
       },
       "Not found: tab"},
      {"a refusal", [](Connection&) { throw app::CommandError("project_id 不能为空"); },
       "project_id 不能为空"},
  };
  for (const Case& c : cases) {
    try {
      with_database(c.work);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.text) << c.name;
    }
  }
  EXPECT_FALSE(database().is_poisoned());
  with_database([](Connection& db) {
    EXPECT_TRUE(db.autocommit());
    EXPECT_EQ(db.query_value<std::int64_t>("SELECT COUNT(*) FROM planner_tabs"), 0);
  });
}

// An allocation that fails under the lock (memory short while a call holds the database) fails
// that call alone: its transaction is rolled back, the lock stays sound and every later call
// works, as SQLite's own out-of-memory result leaves the connection usable.
TEST_F(DatabaseLockTest, AnAllocationFailingUnderTheLockFailsThatCallAlone) {
  init_database(data_dir());
  using halcyra::testing::FailingAllocations;
  struct Case {
    const char* name;
    std::function<void(Connection&)> work;
  };
  const Case cases[] = {
      {"std::bad_alloc thrown by the work", [](Connection&) { throw std::bad_alloc(); }},
      {"a size past what a buffer takes",
       [](Connection&) { std::string().reserve(std::string().max_size() + 1); }},
      {"every allocation failing inside a transaction",
       [](Connection& db) {
         db.execute_batch("BEGIN");
         db.execute("INSERT INTO planner_tabs (name) VALUES ('half done')");
         FailingAllocations fail(0);
         db.execute("INSERT INTO planner_tabs (name) VALUES (?1)", std::string(100, 't'));
       }},
      {"a statement's text result failing to be held",
       [](Connection& db) {
         db.execute_batch("BEGIN");
         db.execute("INSERT INTO planner_tabs (name) VALUES ('half done')");
         const std::string name(100, 'u');
         FailingAllocations fail(0);
         (void)db.query_value<std::string>("SELECT ?1", name);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool out_of_memory = false;
    try {
      with_database(c.work);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    } catch (const std::length_error&) {
      out_of_memory = true;
    }
    EXPECT_TRUE(out_of_memory);
    EXPECT_FALSE(database().is_poisoned());
    for (int later = 0; later < 3; ++later) {
      with_database([](Connection& db) {
        EXPECT_TRUE(db.autocommit());
        EXPECT_EQ(db.query_value<std::int64_t>("SELECT COUNT(*) FROM planner_tabs"), 0);
      });
      auto guard = lock_database();
      EXPECT_TRUE(guard->autocommit());
    }
  }
}

TEST_F(DatabaseLockTest, CallersOnManyThreadsAreSerialised) {
  init_database(data_dir());
  constexpr int kThreads = 4;
  constexpr int kRowsEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRowsEach; ++i) {
        with_database([&](Connection& db) {
          db.execute("INSERT INTO planner_tabs (name, sort_order) VALUES (?1, ?2)", "tab", t);
          // The id read under the same hold belongs to this thread's insert.
          EXPECT_EQ(
              db.query_value<std::int64_t>("SELECT sort_order FROM planner_tabs WHERE id = ?1",
                                           db.last_insert_rowid()),
              t);
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(with_database([](Connection& db) {
              return db.query_value<std::int64_t>("SELECT COUNT(*) FROM planner_tabs");
            }),
            kThreads * kRowsEach);
}

}  // namespace
}  // namespace halcyra::db::test
