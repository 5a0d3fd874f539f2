#include <gtest/gtest.h>

#include <string>

#include "db/database.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::store {
namespace {

using testing::TestApp;

json::Json args(std::string key) {
  return {{"key", std::move(key)}};
}
json::Json args(std::string key, std::string value) {
  return {{"key", std::move(key)}, {"value", std::move(value)}};
}

TEST(StoreCommands, SetGetOverwriteRemoveAndClear) {
  TestApp t;
  EXPECT_EQ(t.invoke("store_get_item", args("theme")).dump(), "null");
  EXPECT_EQ(t.invoke("store_set_item", args("theme", "dark")).dump(), R"({"success":true})");
  EXPECT_EQ(t.invoke("store_get_item", args("theme")).dump(), R"("dark")");

  ASSERT_TRUE(t.invoke("store_set_item", args("theme", "light")).ok);
  EXPECT_EQ(t.invoke("store_get_item", args("theme")).dump(), R"("light")");
  EXPECT_EQ(t.invoke("store_get_all").value.size(), 1u);

  EXPECT_EQ(t.invoke("store_remove_item", args("theme")).dump(), R"({"success":true})");
  EXPECT_EQ(t.invoke("store_get_item", args("theme")).dump(), "null");
  EXPECT_EQ(t.invoke("store_remove_item", args("never")).dump(), R"({"success":true})");

  ASSERT_TRUE(t.invoke("store_set_item", args("a", "1")).ok);
  ASSERT_TRUE(t.invoke("store_set_item", args("b", "2")).ok);
  EXPECT_EQ(t.invoke("store_clear").dump(), R"({"success":true})");
  EXPECT_EQ(t.invoke("store_get_all").dump(), "[]");
  EXPECT_EQ(t.invoke("store_clear").dump(), R"({"success":true})");
}

TEST(StoreCommands, ListsInByteOrderWithEmptyAndCaseDistinctKeys) {
  TestApp t;
  for (const char* key : {"b", "a", "B", "", "é", "a b"})
    ASSERT_TRUE(t.invoke("store_set_item", args(key, std::string("v-") + key)).ok) << key;

  auto all = t.invoke("store_get_all");
  ASSERT_TRUE(all.ok) << all.error;
  std::vector<std::string> keys;
  for (const auto& entry : all.value) {
    ASSERT_EQ(entry.size(), 3u);
    auto it = entry.begin();
    EXPECT_EQ(it.key(), "key");
    EXPECT_EQ((++it).key(), "value");
    EXPECT_EQ((++it).key(), "updated_at");
    EXPECT_EQ(entry["value"], "v-" + entry["key"].get<std::string>());
    // SQLite's datetime('now'): "YYYY-MM-DD HH:MM:SS".
    EXPECT_EQ(entry["updated_at"].get<std::string>().size(), 19u);
    keys.push_back(entry["key"]);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "a b", "b", "é"}));

  EXPECT_EQ(t.invoke("store_get_item", args("")).dump(), R"("v-")");
  EXPECT_EQ(t.invoke("store_get_item", args("A")).dump(), "null");
  ASSERT_TRUE(t.invoke("store_remove_item", args("")).ok);
  EXPECT_EQ(t.invoke("store_get_item", args("")).dump(), "null");
  EXPECT_EQ(t.invoke("store_get_item", args("B")).dump(), R"("v-B")");
}

TEST(StoreCommands, ValuesAreOpaqueTextWhateverTheyHold) {
  TestApp t;
  std::string json_text = R"({"nested":[1,2]})";
  std::string long_text(300000, 'x');
  ASSERT_TRUE(t.invoke("store_set_item", args("json", json_text)).ok);
  ASSERT_TRUE(t.invoke("store_set_item", args("long", long_text)).ok);
  EXPECT_EQ(t.invoke("store_get_item", args("json")).value, json::Json(json_text));
  EXPECT_EQ(t.invoke("store_get_item", args("long")).value, json::Json(long_text));
  auto all = t.invoke("store_get_all").value;
  EXPECT_TRUE(all[0]["value"].is_string());
}

TEST(StoreCommands, ArgumentsMustBeStringsAndNothingIsWrittenOtherwise) {
  TestApp t;
  ASSERT_TRUE(t.invoke("store_set_item", args("k", "old")).ok);
  struct Case {
    json::Json value;
    std::string cause;
  };
  for (const auto& c :
       std::vector<Case>{{json::Json(5), "invalid type: integer `5`, expected a string"},
                         {json::Json(nullptr), "invalid type: null, expected a string"},
                         {json::Json::object(), "invalid type: map, expected a string"}}) {
    auto r = t.invoke("store_set_item", {{"key", "k"}, {"value", c.value}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "invalid args `value` for command `store_set_item`: " + c.cause);
  }
  auto missing = t.invoke("store_get_item", json::Json::object());
  EXPECT_EQ(missing.error,
            "invalid args `key` for command `store_get_item`: command store_get_item missing "
            "required key key");
  EXPECT_EQ(t.invoke("store_get_item", args("k")).dump(), R"("old")");
}

TEST(StoreCommands, TableIsCreatedOnlyByGetAndSet) {
  TestApp t;
  const std::string missing = "Database error: no such table: app_store";
  EXPECT_EQ(t.invoke("store_get_all").error, missing);
  EXPECT_EQ(t.invoke("store_remove_item", args("x")).error, missing);
  EXPECT_EQ(t.invoke("store_clear").error, missing);

  EXPECT_EQ(t.invoke("store_get_item", args("x")).dump(), "null");
  EXPECT_EQ(t.invoke("store_get_all").dump(), "[]");
  EXPECT_TRUE(t.invoke("store_clear").ok);
}

TEST(StoreCommands, OverwriteRefreshesTimestampAndKeepsOneRow) {
  TestApp t;
  ASSERT_TRUE(t.invoke("store_set_item", args("k", "same")).ok);
  db::with_database([](db::Connection& db) {
    db.execute("UPDATE app_store SET updated_at = '2000-01-01 00:00:00'");
    return 0;
  });
  ASSERT_TRUE(t.invoke("store_set_item", args("k", "same")).ok);
  auto all = t.invoke("store_get_all").value;
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(all[0]["updated_at"], "2000-01-01 00:00:00");
}

TEST(StoreCommands, WithoutDatabaseTheFailureNamesTheCause) {
  TestApp t(/*with_database=*/false);
  auto r = t.invoke("store_get_item", args("k"));
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("Database not initialized"), std::string::npos) << r.error;
}

}  // namespace
}  // namespace halcyra::store
