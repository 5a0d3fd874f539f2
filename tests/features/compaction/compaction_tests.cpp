#include <regex>
#include <string>

#include "tests/features/conversation/conversation_fixture.hpp"

namespace halcyra::conversation::testing {
namespace {

class Compaction : public ConversationFixture {
 public:
  void SetUp() override {
    ConversationFixture::SetUp();
    add_conversation("c1");
    add_conversation("c2");
  }

  Json state(const std::string& conversation = "c1", const std::string& project = "p1") {
    return ok("get_conversation_compaction_state", {{"conversationId", conversation}, {"projectId", project}});
  }
  Json insert_summary(const Json& payload) { return ok("insert_tool_batch_summary", {{"payload", payload}})["summary"]; }
  Json transaction(const Json& payload) { return ok("run_compaction_transaction", {{"payload", payload}}); }
  std::vector<std::int64_t> pending_ids(const std::string& conversation) {
    std::vector<std::int64_t> ids;
    Json answer = state(conversation);
    for (const Json& summary : answer["state"]["pendingToolBatchSummaries"])
      ids.push_back(summary["id"].get<std::int64_t>());
    return ids;
  }
};

bool is_millis_timestamp(const std::string& text) {
  static const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
  return std::regex_match(text, form);
}

TEST_F(Compaction, UnknownConversationsHaveAnEmptyStateAndCannotBeWritten) {
  EXPECT_EQ(json::dump(state("nope")),
            R"({"success":true,"state":{"runtimeState":null,"latestCompaction":null,"pendingToolBatchSummaries":[]}})");

  const std::string foreign_key = "Database error: FOREIGN KEY constraint failed";
  EXPECT_EQ(rejection("create_conversation_compaction", {{"conversationId", "nope"},
                                                          {"projectId", "p1"},
                                                          {"summaryText", "s"},
                                                          {"sourceMessageCount", 1},
                                                          {"summarizedTurnCount", 1}}),
            foreign_key);
  EXPECT_EQ(rejection("insert_tool_batch_summary", {{"payload", {{"conversation_id", "nope"}, {"project_id", "p1"}}}}),
            foreign_key);
  EXPECT_EQ(rejection("run_compaction_transaction", {{"payload", {{"conversation_id", "nope"}, {"project_id", "p1"}}}}),
            foreign_key);
  EXPECT_EQ(value<std::int64_t>("SELECT (SELECT COUNT(*) FROM conversation_compactions) + (SELECT COUNT(*) FROM "
                                "tool_batch_summaries) + (SELECT COUNT(*) FROM conversation_runtime_state)"),
            0);
}

TEST_F(Compaction, CreateStoresWhatItIsGivenAndListsNewestFirst) {
  Json plain = ok("create_conversation_compaction", {{"conversationId", "c1"},
                                                     {"projectId", "p1"},
                                                     {"summaryText", "first"},
                                                     {"summaryJson", nullptr},
                                                     {"sourceMessageCount", 3},
                                                     {"summarizedTurnCount", 1}});
  EXPECT_EQ(keys_of(plain), "success,id");
  static const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(plain["id"].get<std::string>(), uuid_v4)) << plain;
  // Odd values are kept as given: text that is not JSON, an empty id list, a negative count,
  // another project.
  Json odd = ok("create_conversation_compaction", {{"conversationId", "c1"},
                                                   {"projectId", "p2"},
                                                   {"summaryText", ""},
                                                   {"summaryJson", "not json"},
                                                   {"compactedMessageIdsJson", ""},
                                                   {"boundaryMessageId", "m9"},
                                                   {"sourceMessageCount", -1},
                                                   {"summarizedTurnCount", 0}});
  sql("UPDATE conversation_compactions SET created_at = '2030-01-01T00:00:00.000Z' WHERE id = ?1",
      odd["id"].get<std::string>());

  Json list = ok("list_conversation_compactions", {{"conversationId", "c1"}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(keys_of(list[0]),
            "id,conversation_id,project_id,summary_text,summary_json,compacted_message_ids_json,"
            "boundary_message_id,source_message_count,summarized_turn_count,created_at,updated_at");
  EXPECT_EQ(list[0]["id"], odd["id"]);
  EXPECT_EQ(list[0]["project_id"], "p2");
  EXPECT_EQ(list[0]["summary_json"], "not json");
  EXPECT_EQ(list[0]["compacted_message_ids_json"], "");
  EXPECT_EQ(list[0]["boundary_message_id"], "m9");
  EXPECT_EQ(list[0]["source_message_count"], -1);
  EXPECT_EQ(list[1]["id"], plain["id"]);
  EXPECT_EQ(list[1]["summary_json"], nullptr);
  EXPECT_EQ(list[1]["compacted_message_ids_json"], "[]");
  EXPECT_EQ(list[1]["boundary_message_id"], nullptr);
  EXPECT_TRUE(is_millis_timestamp(list[1]["created_at"].get<std::string>())) << list[1];
  EXPECT_EQ(ok("list_conversation_compactions", {{"conversationId", "c2"}}), Json::array());

  // The full record of the created row: defaults for the columns create leaves out, the text
  // that is not JSON as null, the empty id text as an empty array.
  Json full = state("c1", "p2")["state"]["latestCompaction"];
  EXPECT_EQ(full["summary_json"], nullptr);
  EXPECT_EQ(full["compacted_message_ids"], Json::array());
  EXPECT_EQ(full["latest_tool_batch_summary_id"], nullptr);
  EXPECT_EQ(full["reactive_compact_used"], false);
  EXPECT_EQ(full["model_type"], nullptr);
  EXPECT_EQ(full["summary_hash"], "");

  struct Case {
    Json args;
    std::string cause;
  };
  Json base = {{"conversationId", "c1"},  {"projectId", "p1"},          {"summaryText", "s"},
               {"sourceMessageCount", 1}, {"summarizedTurnCount", 1}};
  auto with = [&](const char* key, Json v) {
    Json args = base;
    args[key] = std::move(v);
    return args;
  };
  const Case cases[] = {
      {with("summaryJson", {{"a", 1}}), "`summaryJson` for command `create_conversation_compaction`: invalid type: map, expected a string"},
      {with("sourceMessageCount", 2147483648LL),
       "`sourceMessageCount` for command `create_conversation_compaction`: invalid value: integer `2147483648`, expected i32"},
      {with("summarizedTurnCount", 1.5),
       "`summarizedTurnCount` for command `create_conversation_compaction`: invalid type: floating point `1.5`, expected i32"},
  };
  for (const Case& c : cases) EXPECT_EQ(rejection("create_conversation_compaction", c.args), "invalid args " + c.cause);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM conversation_compactions"), 2);
}

TEST_F(Compaction, ToolBatchSummariesAreStoredMarkedAndListedWhilePending) {
  Json first = insert_summary({{"conversation_id", "c1"},
                               {"project_id", "p1"},
                               {"source_message_id", "m1"},
                               {"tool_call_ids", {"t1", "t2"}},
                               {"tool_names", {"Read", "Grep"}},
                               {"summary_label", "Read files"},
                               {"summary_text", "Read two files"},
                               {"payload", json::parse(R"({"z":1,"a":{"y":true,"b":null}})")}});
  EXPECT_EQ(keys_of(first),
            "id,conversation_id,project_id,source_message_id,tool_call_ids,tool_names,summary_label,"
            "summary_text,payload,compacted_in_compaction_id,compacted_at,created_at,updated_at");
  EXPECT_EQ(json::dump(first["payload"]), R"({"z":1,"a":{"y":true,"b":null}})");
  EXPECT_EQ(first["tool_call_ids"], Json({"t1", "t2"}));
  EXPECT_EQ(first["compacted_in_compaction_id"], nullptr);
  EXPECT_TRUE(is_millis_timestamp(first["created_at"].get<std::string>())) << first;
  EXPECT_EQ(first["created_at"], first["updated_at"]);
  EXPECT_EQ(value<std::string>("SELECT payload_json FROM tool_batch_summaries WHERE id = ?1", first["id"].get<std::int64_t>()),
            R"({"z":1,"a":{"y":true,"b":null}})");

  Json bare = insert_summary({{"conversation_id", "c1"}, {"project_id", "p1"}, {"payload", nullptr}});
  EXPECT_GT(bare["id"].get<std::int64_t>(), first["id"].get<std::int64_t>());
  EXPECT_EQ(json::dump(bare).substr(json::dump(bare).find("\"source_message_id\"")),
            R"("source_message_id":"","tool_call_ids":[],"tool_names":[],"summary_label":"","summary_text":"","payload":null,"compacted_in_compaction_id":null,"compacted_at":null,"created_at":")" +
                bare["created_at"].get<std::string>() + R"(","updated_at":")" + bare["updated_at"].get<std::string>() + "\"}");
  Json other = insert_summary({{"conversation_id", "c2"}, {"project_id", "p1"}});
  // Oldest first: the second is made the older one.
  sql("UPDATE tool_batch_summaries SET created_at = '2000-01-01T00:00:00.000Z' WHERE id = ?1", bare["id"].get<std::int64_t>());
  const std::int64_t a = first["id"], b = bare["id"], o = other["id"];
  EXPECT_EQ(pending_ids("c1"), (std::vector<std::int64_t>{b, a}));
  // Stored texts are read as JSON, blanks and escapes included; text that is not JSON gives the
  // column's fallback.
  sql(R"(UPDATE tool_batch_summaries SET tool_call_ids_json = ' ["x" , "\u00e9"] ', tool_names_json = 'nope',
         payload_json = '{"a":1} x' WHERE id = ?1)", b);
  Json read_back = state()["state"]["pendingToolBatchSummaries"][0];
  EXPECT_EQ(json::dump(read_back["tool_call_ids"]), R"(["x","é"])");
  EXPECT_EQ(read_back["tool_names"], Json::array());
  EXPECT_EQ(read_back["payload"], nullptr);

  // A compaction id with no stored compaction marks any listed row; a repeated id counts twice,
  // an unknown one not at all.
  Json marked = ok("mark_tool_batch_summaries_compacted", {{"summaryIds", {a, a, 999999}}, {"compactionId", "loose"}});
  EXPECT_EQ(json::dump(marked), R"({"success":true,"updatedCount":2})");
  EXPECT_EQ(pending_ids("c1"), (std::vector<std::int64_t>{b}));
  EXPECT_EQ(value<std::string>("SELECT compacted_in_compaction_id FROM tool_batch_summaries WHERE id = ?1", a), "loose");

  // A stored compaction of c1 leaves c2's summary pending, by the command and by the transaction.
  Json created = ok("create_conversation_compaction", {{"conversationId", "c1"},
                                                       {"projectId", "p1"},
                                                       {"summaryText", "s"},
                                                       {"sourceMessageCount", 1},
                                                       {"summarizedTurnCount", 1}});
  Json own = ok("mark_tool_batch_summaries_compacted", {{"summaryIds", {b, o}}, {"compactionId", created["id"]}});
  EXPECT_EQ(own["updatedCount"], 1);
  EXPECT_EQ(pending_ids("c1"), std::vector<std::int64_t>{});
  EXPECT_EQ(pending_ids("c2"), (std::vector<std::int64_t>{o}));
  Json stored = transaction({{"conversation_id", "c1"}, {"project_id", "p1"}, {"tool_batch_summary_ids", {o, b}}});
  EXPECT_EQ(pending_ids("c2"), (std::vector<std::int64_t>{o}));
  EXPECT_EQ(value<std::string>("SELECT compacted_in_compaction_id FROM tool_batch_summaries WHERE id = ?1", b),
            stored["compaction"]["id"].get<std::string>());

  // Arguments are read whole before anything is written.
  EXPECT_EQ(rejection("mark_tool_batch_summaries_compacted", {{"summaryIds", {1, 1.5}}, {"compactionId", "x"}}),
            "invalid args `summaryIds` for command `mark_tool_batch_summaries_compacted`: invalid type: floating point "
            "`1.5`, expected i64");
  EXPECT_EQ(rejection("insert_tool_batch_summary", {{"payload", {{"conversationId", "c1"}, {"project_id", "p1"}}}}),
            "invalid args `payload` for command `insert_tool_batch_summary`: missing field `conversation_id`");
}

TEST_F(Compaction, TransactionStoresTheCompactionAndReplacesTheRuntimeState) {
  Json s1 = insert_summary({{"conversation_id", "c1"}, {"project_id", "p1"}});
  Json s2 = insert_summary({{"conversation_id", "c1"}, {"project_id", "p1"}});
  const std::int64_t id1 = s1["id"], id2 = s2["id"];

  // Only the two ids: every default, and the hash of the empty summary.
  Json bare = transaction({{"conversation_id", "c1"}, {"project_id", "p1"}});
  EXPECT_EQ(keys_of(bare), "success,compaction,runtimeState");
  const Json& c = bare["compaction"];
  EXPECT_EQ(c["summary_hash"], "aca2fca379e5424d1bab3027070e220d");
  EXPECT_EQ(c["source_message_count"], 0);
  EXPECT_EQ(c["boundary_message_id"], "");
  EXPECT_EQ(c["model_type"], "");
  EXPECT_EQ(c["latest_tool_batch_summary_id"], nullptr);
  EXPECT_TRUE(is_millis_timestamp(c["created_at"].get<std::string>())) << c;
  EXPECT_EQ(c["created_at"], c["updated_at"]);
  EXPECT_EQ(bare["runtimeState"]["last_compacted_message_id"], "");
  EXPECT_EQ(bare["runtimeState"]["rolling_summary_hash"], c["summary_hash"]);

  Json full = transaction(json::parse(R"({
    "conversation_id": "c1", "project_id": "p1", "compaction_id": "k2",
    "compacted_message_ids": ["m1", "m2", "m3"], "summary_text": "Summary:\nPlan",
    "summary_json": {"b": 1, "a": "é"}, "summarized_turn_count": 3,
    "tool_batch_summary_ids": [)" + std::to_string(id2) + ", " + std::to_string(id1) + R"(],
    "reactive_compact_used": true, "token_estimate_before": 3000000000, "token_estimate_after": 12,
    "model_type": "deepseek", "last_compacted_message_id": "m9"})"));
  const Json& k = full["compaction"];
  EXPECT_EQ(k["id"], "k2");
  EXPECT_EQ(k["source_message_count"], 3);  // counted from the ids
  EXPECT_EQ(k["latest_tool_batch_summary_id"], id1);  // the last given, not the largest
  EXPECT_EQ(k["summary_hash"], "e4fbb12bf020320caed54a5e9ea9cfd7");
  EXPECT_EQ(json::dump(k["summary_json"]), R"({"b":1,"a":"é"})");
  EXPECT_EQ(k["token_estimate_before"], 3000000000LL);
  EXPECT_EQ(k["reactive_compact_used"], true);
  EXPECT_EQ(k["model_version"], "");
  const Json& r = full["runtimeState"];
  EXPECT_EQ(json::dump(r), R"({"conversation_id":"c1","project_id":"p1","last_compaction_id":"k2",)"
                           R"("last_compacted_message_id":"m3","rolling_summary_text":"Summary:\nPlan",)"
                           R"("rolling_summary_json":{"b":1,"a":"é"},"rolling_summary_hash":"e4fbb12bf020320caed54a5e9ea9cfd7",)"
                           R"("summarized_turn_count":3,"reactive_compact_used":true,"last_tool_batch_summary_id":)" +
                               std::to_string(id1) + R"(,"updated_at":")" + k["created_at"].get<std::string>() + "\"}");
  EXPECT_EQ(pending_ids("c1"), std::vector<std::int64_t>{});
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM conversation_runtime_state"), 1);

  // The same id again: nothing of the second call stays and the state is as before.
  Json before = state();
  Json s3 = insert_summary({{"conversation_id", "c1"}, {"project_id", "p1"}});
  std::string failure = rejection("run_compaction_transaction",
                                  {{"payload", {{"conversation_id", "c1"}, {"project_id", "p1"}, {"compaction_id", "k2"},
                                                {"summary_text", "other"}, {"tool_batch_summary_ids", {s3["id"]}}}}});
  EXPECT_EQ(failure, "Database error: UNIQUE constraint failed: conversation_compactions.id");
  Json after = state();
  EXPECT_EQ(after["state"]["runtimeState"], before["state"]["runtimeState"]);
  EXPECT_EQ(after["state"]["latestCompaction"], before["state"]["latestCompaction"]);
  EXPECT_EQ(pending_ids("c1"), (std::vector<std::int64_t>{s3["id"].get<std::int64_t>()}));
  // The connection is left outside a transaction: the next call stores normally.
  EXPECT_EQ(transaction({{"conversation_id", "c1"}, {"project_id", "p2"}})["runtimeState"]["project_id"], "p2");
  EXPECT_EQ(state()["state"]["runtimeState"], nullptr);  // the row now belongs to p2

  EXPECT_EQ(rejection("run_compaction_transaction",
                      {{"payload", {{"conversation_id", "c1"}, {"project_id", "p1"}, {"reactive_compact_used", 1}}}}),
            "invalid args `payload` for command `run_compaction_transaction`: invalid type: integer `1`, expected a boolean");
}

TEST_F(Compaction, PrepareTurnAnswersTheBaseMessagesUnchanged) {
  Json payload = {{"sessionKey", "s"},   {"projectId", "p1"},        {"serverUrl", "http://x"},
                  {"baseMessages", {{{"role", "user"}, {"content", "hi"}}, "odd"}},
                  {"baseMessageIds", {"m1"}}, {"hydrationMessages", Json::array()},
                  {"userMessage", "go"},  {"modelType", "deepseek"}, {"modelVersion", "v3"},
                  {"contextWindowTokens", -1}, {"compactionState", {{"pendingToolBatchSummaries", {{{"id", 1}}}}}}};
  EXPECT_EQ(json::dump(ok("prepare_turn_with_compaction", {{"payload", payload}})),
            R"({"compactionApplied":false,"compactionId":null,"queryEngineState":{"estimatedTokens":0,)"
            R"("pendingToolSummaryCount":0},"messages":[{"role":"user","content":"hi"},"odd"],"messageIds":["m1"]})");
  payload.erase("hydrationMessages");
  EXPECT_EQ(rejection("prepare_turn_with_compaction", {{"payload", payload}}),
            "invalid args `payload` for command `prepare_turn_with_compaction`: missing field `hydrationMessages`");
  EXPECT_EQ(rejection("prepare_turn_with_compaction", {{"payload", "x"}}),
            "invalid args `payload` for command `prepare_turn_with_compaction`: invalid type: string \"x\", expected "
            "struct PrepareTurnPayload");
}

}  // namespace
}  // namespace halcyra::conversation::testing
