// Listing a page of a conversation's messages with their chat items, on a conversation of
// 10,000 messages (3 chat items each) among 5 conversations, in a real SQLite file.
//
// Run with the tables as start-up creates them (arg 0) and with two indexes added (arg 1):
//   conversation_messages(conversation_id, created_at)
//   chat_messages(message_id, timestamp)
// The query plans of both statements are printed once per variant before the timings.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "features/message/message_store.hpp"
#include "db/database.hpp"

namespace {

namespace fs = std::filesystem;
using halcyra::db::Connection;

constexpr int kMessages = 10000;
constexpr int kConversations = 5;
constexpr int kItemsPerMessage = 3;

std::string make_temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "halcyra-conv-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Binds the first parameter only; the plan does not depend on the others.
void print_plan(Connection& db, const std::string& sql) {
  std::fprintf(stderr, "  EXPLAIN QUERY PLAN %s\n", sql.c_str());
  auto statement = db.prepare("EXPLAIN QUERY PLAN " + sql);
  statement.bind(1, "c0");
  statement.for_each([](const halcyra::db::Row& row) {
    std::fprintf(stderr, "    %s\n", row.get<std::string>(3).c_str());
  });
}

struct Fixture {
  std::string folder;
  Connection db;
  ~Fixture() {
    db.close();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

Fixture& fixture(bool indexed) {
  static std::map<bool, std::unique_ptr<Fixture>> fixtures;
  auto& slot = fixtures[indexed];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  slot->folder = make_temp_folder();
  slot->db = halcyra::db::open_main_database(slot->folder);
  Connection& db = slot->db;
  db.transaction([&] {
    db.execute(
        "INSERT INTO projects (project_id, project_name, project_path) VALUES ('p', 'p', '/p')");
    for (int c = 0; c < kConversations; ++c)
      db.execute(
          "INSERT INTO conversations (conversation_id, project_id, user_id) VALUES (?1, 'p', 'u')",
          "c" + std::to_string(c));
    auto message = db.prepare(
        "INSERT INTO conversation_messages (message_id, conversation_id, project_id, user_message, "
        "canonical_turn_json, created_at) VALUES (?1, ?2, 'p', 'question', ?3, ?4)");
    auto item = db.prepare(
        "INSERT INTO chat_messages (id, type, name, arguments, message_id, content, status, "
        "result_data) VALUES (?1, 'tool', 'Edit', '{\"file_path\":\"/p/a.txt\"}', ?2, 'text', 2, "
        "'{\"success\":true}')");
    // Messages of all conversations interleaved, as they arrive in use.
    for (int m = 0; m < kMessages * kConversations; ++m) {
      std::string id = "m" + std::to_string(m);
      char created[32];
      std::snprintf(created, sizeof created, "2024-01-%02d %02d:%02d:%02d", 1 + m / 86400,
                    m / 3600 % 24, m / 60 % 60, m % 60);
      message.bind_all(id, "c" + std::to_string(m % kConversations), std::string(200, 'x'),
                       std::string(created));
      message.execute();
      for (int i = 0; i < kItemsPerMessage; ++i) {
        item.bind_all("t" + std::to_string(i), id);
        item.execute();
      }
    }
  });
  // Start-up creates both indexes; the comparison takes them away again.
  if (!indexed)
    db.execute_batch(
        "DROP INDEX idx_conversation_messages_conversation_created;"
        "DROP INDEX idx_chat_messages_message_timestamp;");
  db.execute_batch("ANALYZE");
  std::fprintf(stderr, "%s:\n", indexed ? "with the two indexes (as created at start-up)" : "without the two indexes");
  print_plan(db,
             "SELECT message_id, conversation_id, project_id, user_message, canonical_turn_json, "
             "canonical_turn_hash, operation_id, created_at, updated_at FROM conversation_messages "
             "WHERE conversation_id = ?1 ORDER BY "
             "created_at DESC LIMIT ?2 OFFSET ?3");
  print_plan(
      db,
      "SELECT rowid, id, type, name, arguments, message_id, content, timestamp, status, "
      "result_data FROM chat_messages WHERE message_id = ?1 ORDER BY timestamp ASC, rowid ASC");
  return *slot;
}

void BM_ListConversationMessages(benchmark::State& state) {
  Fixture& f = fixture(state.range(0) != 0);
  const int offset = static_cast<int>(state.range(1));
  for (auto _ : state) {
    auto page = halcyra::message::list_conversation_messages(f.db, "c0", 50, offset);
    if (page.size() != 50) throw std::runtime_error("short page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListConversationMessages)
    ->ArgNames({"indexed", "offset"})
    ->Args({0, 0})
    ->Args({0, 9950})
    ->Args({1, 0})
    ->Args({1, 9950})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
