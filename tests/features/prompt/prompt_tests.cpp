// The prompt library through its commands on a real database: records and replies, the
// read-only system rows, foreign keys, missing rows, searching, paging and its clamps, and
// the agency seeding.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "db/database.hpp"
#include "tests/support/recorded_plans.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::prompt {
namespace {

using json::Json;

class PromptLibrary : public ::testing::Test {
 protected:
  Json ok(const std::string& command, const Json& args = Json::object()) {
    auto result = app_.invoke(command, args);
    EXPECT_TRUE(result.ok) << command << " " << args.dump() << ": " << result.error;
    if (result.ok) {
      EXPECT_EQ(result.value["success"], true) << result.dump();
    }
    return result.value["data"];
  }
  std::string rejected(const std::string& command, const Json& args = Json::object()) {
    auto result = app_.invoke(command, args);
    EXPECT_FALSE(result.ok) << command << " " << args.dump() << ": " << result.dump();
    return result.error;
  }
  std::int64_t category(const std::string& name) {
    return ok("prompt_category_create", {{"name", name}})["id"].get<std::int64_t>();
  }
  std::int64_t prompt(const Json& args) {
    return ok("prompt_content_create", args)["id"].get<std::int64_t>();
  }
  void sql(const std::string& statement) {
    db::with_database([&](db::Connection& c) { c.execute_batch(statement); });
  }

  halcyra::testing::TestApp app_;
};

TEST_F(PromptLibrary, RecordsCarryTheirKeysInOrder) {
  Json created = ok("prompt_category_create", {{"name", "Writing"}});
  EXPECT_EQ(created["name"], "Writing");
  EXPECT_TRUE(created["icon"].is_null());
  EXPECT_EQ(created["is_system"], false);
  std::vector<std::string> keys;
  for (auto it = created.begin(); it != created.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "icon", "is_system", "created_at"}));
  EXPECT_EQ(created["created_at"].get<std::string>().size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
  EXPECT_NE(ok("prompt_category_create", {{"name", "Writing"}})["id"], created["id"]);

  Json p = ok("prompt_content_create", {{"content", "Say hello"}});
  EXPECT_EQ(json::dump(Json{{"category_id", p["category_id"]}, {"tags", p["tags"]},
                            {"is_featured", p["is_featured"]}, {"is_active", p["is_active"]}}),
            R"({"category_id":null,"tags":null,"is_featured":0,"is_active":0})");
  // Nulls the table allows read as their defaults.
  sql("UPDATE prompt_contents SET is_featured = NULL, created_at = NULL;"
      "UPDATE prompt_categories SET is_system = NULL");
  Json read = ok("prompt_content_get_by_id", {{"id", p["id"]}});
  EXPECT_EQ(read["is_featured"], 0);
  EXPECT_EQ(read["created_at"], "");
  EXPECT_EQ(ok("prompt_category_get_by_id", {{"id", created["id"]}})["is_system"], false);
}

TEST_F(PromptLibrary, MissingRowsAnswerNotFoundOrFailAsTheCommandSays) {
  const Json missing = {{"id", 4242}};
  for (const char* command : {"prompt_category_get_by_id", "prompt_category_update",
                              "prompt_content_get_by_id"}) {
    auto result = app_.invoke(command, missing);
    ASSERT_TRUE(result.ok) << command << result.error;
    EXPECT_EQ(result.dump(), R"({"success":false,"error":"Not found"})") << command;
  }
  EXPECT_EQ(rejected("prompt_category_get_with_prompts", {{"categoryId", 4242}}),
            "Database error: Query returned no rows");
  EXPECT_EQ(rejected("prompt_content_update", {{"id", 4242}, {"content", "x"}}),
            "Database error: Query returned no rows");
  for (const char* command : {"prompt_category_delete", "prompt_content_delete"}) {
    auto result = app_.invoke(command, missing);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.dump(), R"({"success":true,"data":null})");
  }
}

TEST_F(PromptLibrary, ForeignKeysAndArgumentTypesAreEnforced) {
  std::int64_t writing = category("Writing");
  std::int64_t p = prompt({{"categoryId", writing}, {"content", "first"}});
  EXPECT_EQ(rejected("prompt_category_delete", {{"id", writing}}),
            "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(rejected("prompt_content_create", {{"categoryId", 999}, {"content", "x"}}),
            "Database error: FOREIGN KEY constraint failed");
  // The category statement runs first, so the content stays.
  EXPECT_EQ(rejected("prompt_content_update", {{"id", p}, {"categoryId", 999}, {"content", "new"}}),
            "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(ok("prompt_content_get_by_id", {{"id", p}})["content"], "first");
  // Integers only: booleans, fractions and texts are refused before the body runs.
  for (const Json& bad : {Json(true), Json(1.5), Json("1")})
    EXPECT_FALSE(app_.invoke("prompt_content_create", {{"content", "x"}, {"isActive", bad}}).ok);
  EXPECT_FALSE(app_.invoke("prompt_content_create", Json::object()).ok);
  // Any integer is stored; only 1 counts as active.
  prompt({{"content", "two"}, {"isActive", 2}});
  std::int64_t active = prompt({{"content", "one"}, {"isActive", 1}});
  Json list = ok("prompt_content_get_active");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], active);
  ok("prompt_content_delete", {{"id", p}});
  EXPECT_TRUE(ok("prompt_category_delete", {{"id", writing}}).is_null());
}

// "content" is optional among a prompt's fields but required to create one: a creation
// without it is refused under its name, which is read third, before the flags, so a missing
// content is named even beside an ill-typed flag (and the declaration says it is required);
// an update without it keeps the stored text.
TEST_F(PromptLibrary, ContentIsRequiredToCreateOnly) {
  auto refusal = [](const std::string& key, const std::string& cause) {
    return "invalid args `" + key + "` for command `prompt_content_create`: " + cause;
  };
  const std::string missing =
      refusal("content", "command prompt_content_create missing required key content");
  EXPECT_EQ(rejected("prompt_content_create", {{"tags", "a"}}), missing);
  EXPECT_EQ(rejected("prompt_content_create", {{"isFeatured", true}}), missing);
  EXPECT_EQ(rejected("prompt_content_create", {{"isActive", "x"}}), missing);
  std::string bad_flag = rejected("prompt_content_create", {{"content", "c"}, {"isActive", "x"}});
  EXPECT_EQ(bad_flag.rfind(refusal("isActive", ""), 0), 0u) << bad_flag;
  std::int64_t p = prompt({{"content", "kept"}});
  EXPECT_EQ(ok("prompt_content_update", {{"id", p}, {"tags", "t"}})["content"], "kept");
}

TEST_F(PromptLibrary, SystemRowsAreReadOnly) {
  std::int64_t user = category("Mine");
  std::int64_t plain = prompt({{"categoryId", user}, {"content", "plain"}, {"tags", "a,b"}});
  EXPECT_EQ(ok("prompt_category_get_by_id", {{"id", user}})["is_system"], false);
  // A prompt tagged "AGENCY:x" marks its category (a case-blind prefix) but is no system
  // prompt itself; one with "agency:" inside its tags is one, without marking the category.
  std::int64_t upper = prompt({{"categoryId", user}, {"content", "u"}, {"tags", "AGENCY:x"}});
  std::int64_t other = category("Other");
  std::int64_t inner = prompt({{"categoryId", other}, {"content", "i"}, {"tags", "x agency:y"}});
  EXPECT_EQ(ok("prompt_category_get_by_id", {{"id", user}})["is_system"], true);
  EXPECT_EQ(ok("prompt_category_get_by_id", {{"id", other}})["is_system"], false);
  EXPECT_EQ(rejected("prompt_category_update", {{"id", user}}), "系统默认分类不允许修改");
  EXPECT_EQ(rejected("prompt_category_delete", {{"id", user}}), "系统默认分类不允许删除");
  EXPECT_EQ(ok("prompt_content_update", {{"id", upper}, {"isFeatured", 1}})["is_featured"], 1);
  EXPECT_EQ(rejected("prompt_content_update", {{"id", inner}, {"isFeatured", 1}}),
            "系统默认 Prompt 不允许修改");
  EXPECT_EQ(rejected("prompt_content_delete", {{"id", inner}}), "系统默认 Prompt 不允许删除");
  EXPECT_EQ(ok("prompt_content_get_by_id", {{"id", inner}})["is_featured"], 0);
  // Tags gained through an update make the prompt read-only from then on.
  ok("prompt_content_update", {{"id", plain}, {"tags", "agency:later"}});
  EXPECT_EQ(rejected("prompt_content_delete", {{"id", plain}}), "系统默认 Prompt 不允许删除");
  // User categories: name and icon apart, null keeps the icon.
  ok("prompt_category_update", {{"id", other}, {"icon", "star"}});
  Json renamed = ok("prompt_category_update", {{"id", other}, {"name", "Renamed"}, {"icon", nullptr}});
  EXPECT_EQ(renamed["name"], "Renamed");
  EXPECT_EQ(renamed["icon"], "star");
}

TEST_F(PromptLibrary, ListsCountAndSearchWithLikePatterns) {
  std::int64_t a = category("abc");
  std::int64_t b = category("xyz");
  prompt({{"categoryId", a}, {"content", "Alpha text"}});
  prompt({{"categoryId", a}, {"content", "beta"}, {"tags", "greek"}});
  Json counted = ok("prompt_category_get_with_count");
  ASSERT_EQ(counted.size(), 2u);
  EXPECT_EQ(counted[0]["prompt_count"], 2);
  EXPECT_EQ(counted[1]["prompt_count"], 0);
  EXPECT_EQ(counted[1]["id"], b);
  Json with = ok("prompt_category_get_with_prompts", {{"categoryId", a}});
  ASSERT_EQ(with["prompts"].size(), 2u);
  EXPECT_EQ(with["prompts"][0]["content"], "beta");  // newest first
  EXPECT_EQ(ok("prompt_category_get_all_with_prompts").size(), 2u);

  EXPECT_EQ(ok("prompt_category_search", {{"searchTerm", "a_c"}}).size(), 1u);
  EXPECT_EQ(ok("prompt_category_search").size(), 2u);
  EXPECT_EQ(ok("prompt_content_search", {{"searchTerm", "ALPHA"}}).size(), 1u);
  EXPECT_EQ(ok("prompt_content_search", {{"searchTerm", "GREEK"}}).size(), 1u);
  EXPECT_EQ(ok("prompt_content_search").size(), 2u);
  EXPECT_EQ(ok("prompt_content_search_by_category", {{"searchTerm", ""}, {"categoryId", a}}).size(), 2u);
  EXPECT_EQ(ok("prompt_content_search_by_category", {{"searchTerm", ""}, {"categoryId", b}}).size(), 0u);
}

// Both listings of every category read the prompts once, grouped, not once per category: the
// same answers as each category's own reads, and no plan looks a category's prompts up again.
TEST_F(PromptLibrary, ListingsOfEveryCategoryMatchTheReadsOfEachOne) {
  std::vector<std::int64_t> ids = {category("a"), category("b"), category("c")};
  prompt({{"categoryId", ids[0]}, {"content", "a1"}});
  prompt({{"categoryId", ids[1]}, {"content", "b1"}, {"tags", "Agency:seeded"}});
  prompt({{"categoryId", ids[0]}, {"content", "a2"}, {"tags", "not agency:"}});
  prompt({{"content", "no category"}});
  sql("UPDATE prompt_categories SET is_system = 1 WHERE name = 'c'");
  halcyra::testing::RecordedPlans plans;
  Json counted = ok("prompt_category_get_with_count");
  Json all = ok("prompt_category_get_all_with_prompts");
  ASSERT_EQ(counted.size(), 3u);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(plans.of({"FROM prompt_contents WHERE category_id = ?1"}).empty());
  for (const auto& plan : plans.of({"prompt_contents"}))
    for (const std::string& step : plan.plan)
      EXPECT_EQ(step.find("CORRELATED"), std::string::npos) << plan.sql << ": " << step;
  const std::vector<std::int64_t> counts = {2, 1, 0};
  const std::vector<bool> system = {false, true, true};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    Json one = ok("prompt_category_get_with_prompts", {{"categoryId", ids[i]}});
    EXPECT_EQ(counted[i]["id"], ids[i]);
    EXPECT_EQ(counted[i]["prompt_count"], counts[i]);
    EXPECT_EQ(counted[i]["is_system"], system[i]);
    EXPECT_EQ(one["is_system"], system[i]);
    EXPECT_EQ(json::dump(all[i]), json::dump(one));  // prompts newest first in both
  }
  EXPECT_EQ(all[0]["prompts"][0]["content"], "a2");
  const auto single = plans.of({"FROM prompt_contents WHERE category_id = ?1"});
  ASSERT_EQ(single.size(), 1u);
  EXPECT_TRUE(single[0].has_step(
      "SEARCH prompt_contents USING INDEX idx_prompt_contents_category (category_id=?)"));
}

TEST_F(PromptLibrary, PagesAreCorrectedAndClamped) {
  for (int i = 0; i < 41; ++i) prompt({{"content", "p" + std::to_string(i)}, {"isFeatured", i % 2}});
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    Json args;
    std::int64_t page, page_size, total_pages;
    std::size_t shown;
  } cases[] = {
      {Json::object(), 1, 20, 3, 20},
      {{{"page", 3}}, 3, 20, 3, 1},
      {{{"page", 4}}, 4, 20, 3, 0},
      {{{"page", 0}, {"pageSize", 0}}, 1, 1, 41, 1},
      {{{"page", -3}, {"pageSize", -5}}, 1, 1, 41, 1},
      {{{"page", kMax}, {"pageSize", kMax}}, kMax, kMax, 1, 0},
      {{{"page", kMax}}, kMax, 20, 3, 0},
      {{{"page", 1}, {"pageSize", kMax}}, 1, kMax, 1, 41},
  };
  for (const auto& c : cases) {
    Json page = ok("prompt_content_get_paginated", c.args);
    EXPECT_EQ(page["total"], 41) << c.args.dump();
    EXPECT_EQ(page["page"], c.page) << c.args.dump();
    EXPECT_EQ(page["page_size"], c.page_size) << c.args.dump();
    EXPECT_EQ(page["total_pages"], c.total_pages) << c.args.dump();
    EXPECT_EQ(page["prompts"].size(), c.shown) << c.args.dump();
  }
  Json featured = ok("prompt_content_get_featured");
  EXPECT_EQ(featured["total"], 20);
  EXPECT_EQ(featured["total_pages"], 1);
  EXPECT_EQ(ok("prompt_content_get_featured", {{"isFeatured", 0}})["total"], 21);
  Json none = ok("prompt_content_get_paginated", {{"searchTerm", "nothing like this"}});
  EXPECT_EQ(none["total"], 0);
  EXPECT_EQ(none["total_pages"], 0);
}

TEST_F(PromptLibrary, AgencySeedingPlacesEachPromptOnce) {
  std::int64_t mine = category("Design");
  EXPECT_EQ(ok("prompt_seed_agency", {{"items", Json::array()}}), Json::array());
  Json items = Json::array({
      {{"slug", "ux"}, {"category", "Design"}, {"content", "UX prompt"}},
      Json::array({"copy", "Marketing", "Copy prompt"}),
      {{"slug", "ux"}, {"category", "Other"}, {"content", "changed"}},
      {{"slug", "seo"}, {"category", "Marketing"}, {"content", "SEO prompt"}, {"extra", 1}},
  });
  Json rows = ok("prompt_seed_agency", {{"items", items}});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(json::dump(rows[0]).find("\"promptId\""), 13u);
  EXPECT_EQ(rows[0]["promptId"], rows[2]["promptId"]);
  Json ux = ok("prompt_content_get_by_id", {{"id", rows[0]["promptId"]}});
  EXPECT_EQ(ux["content"], "UX prompt");
  EXPECT_EQ(ux["tags"], "agency:ux");
  EXPECT_EQ(ux["category_id"], mine);
  EXPECT_EQ(ux["is_active"], 1);
  // The user's category of the same name became a system one; "Other" was created.
  Json counted = ok("prompt_category_get_with_count");
  ASSERT_EQ(counted.size(), 3u);
  EXPECT_EQ(counted[0]["is_system"], true);
  EXPECT_EQ(counted[1]["name"], "Marketing");
  EXPECT_EQ(counted[1]["prompt_count"], 2);
  EXPECT_EQ(counted[2]["name"], "Other");
  EXPECT_EQ(counted[2]["is_system"], true);
  EXPECT_EQ(rejected("prompt_content_update", {{"id", rows[1]["promptId"]}, {"content", "x"}}),
            "系统默认 Prompt 不允许修改");
  // Again: nothing new, the same ids.
  EXPECT_EQ(ok("prompt_seed_agency", {{"items", items}}), rows);
  // Tags differing in case are not the same prompt.
  sql("UPDATE prompt_contents SET tags = 'AGENCY:ux' WHERE tags = 'agency:ux'");
  Json fresh = ok("prompt_seed_agency", {{"items", Json::array({items[0]})}});
  EXPECT_NE(fresh[0]["promptId"], rows[0]["promptId"]);
  // A bad item shape is refused before anything runs.
  EXPECT_FALSE(app_.invoke("prompt_seed_agency", {{"items", Json::array({{{"slug", "x"}}})}}).ok);
}

TEST_F(PromptLibrary, AFailedSeedingLeavesTheLibraryAsItWas) {
  // A trigger that fails the tenth insert stands in for a failure half-way.
  sql("CREATE TRIGGER fail_tenth BEFORE INSERT ON prompt_contents WHEN NEW.tags = 'agency:s9' "
      "BEGIN SELECT RAISE(ABORT, 'tenth refused'); END");
  Json items = Json::array();
  for (int i = 0; i < 10; ++i)
    items.push_back({{"slug", "s" + std::to_string(i)}, {"category", "C" + std::to_string(i)},
                     {"content", "x"}});
  EXPECT_EQ(rejected("prompt_seed_agency", {{"items", items}}), "Database error: tenth refused");
  EXPECT_EQ(ok("prompt_category_get_with_count"), Json::array());
  EXPECT_EQ(ok("prompt_content_search"), Json::array());
}

}  // namespace
}  // namespace halcyra::prompt
