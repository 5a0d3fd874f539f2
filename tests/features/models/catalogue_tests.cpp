// The AI model catalogue: listing, writing, selection, local models, and the synchronisation
// against a fake model service on loopback.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "app/log.hpp"
#include "db/database.hpp"
#include "features/models/catalogue.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/support/test_support.hpp"
#include "util/files.hpp"

namespace halcyra::models {
namespace {

using testing::FakeService;
using testing::ScopedEnv;
using testing::TestApp;

json::Json ids_of(const json::Json& list) {
  json::Json ids = json::Json::array();
  for (const auto& m : list) ids.push_back(m["id"]);
  return ids;
}

void sql(const std::string& statement) {
  db::with_database([&](db::Connection& db) { db.execute_batch(statement); });
}

template <class T>
T sql_value(const std::string& query) {
  return db::with_database([&](db::Connection& db) { return db.query_value<T>(query); });
}

// The model service: answers the catalogue request with the body set by the test and keeps
// what each request carried.
struct ModelService {
  FakeService service;
  std::atomic<int> requests{0};
  std::mutex mutex;
  std::string answer;
  std::string authorization;
  std::string body;
  std::unique_ptr<ScopedEnv> env;

  ModelService() {
    service.on().Post("/api/v1/ai-model-list/models",
                      [this](const httplib::Request& req, httplib::Response& res) {
                        ++requests;
                        std::lock_guard<std::mutex> lock(mutex);
                        authorization = req.get_header_value("Authorization");
                        body = req.body;
                        res.status = 200;  // the body alone decides
                        res.set_content(answer, "application/json");
                      });
    env = std::make_unique<ScopedEnv>("HALCYRA_ACCOUNT_URL", service.start());
  }
  void answer_with(std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    answer = std::move(text);
  }
};

TEST(AiModelRecords, CapabilitiesAndUpsertFallbacks) {
  using V = std::vector<std::string>;
  EXPECT_EQ(default_capabilities_for_category("ChAt"), (V{"text", "code"}));
  EXPECT_EQ(default_capabilities_for_category("3D"), (V{"3d"}));
  EXPECT_EQ(default_capabilities_for_category("video"), (V{"video"}));
  for (const char* none : {"text", "chat ", ""})
    EXPECT_TRUE(default_capabilities_for_category(none).empty());

  EXPECT_EQ(parse_capabilities(std::string(" [\"text\",\"code\"] ")), (V{"text", "code"}));
  for (const char* bad : {"{}", "[1]", "[\"a\"] x", "", "nope"})
    EXPECT_TRUE(parse_capabilities(std::string(bad)).empty()) << bad;
  EXPECT_TRUE(parse_capabilities(std::nullopt).empty());

  auto only_id = upsert_record_values(json::parse(R"({"model_id":"m","is_active":true})"));
  EXPECT_EQ(only_id.model_id, "m");
  EXPECT_EQ(only_id.capabilities_json, "[]");
  EXPECT_EQ(only_id.is_active, 0);
  EXPECT_FALSE(only_id.max_output_tokens);
  auto numbers = upsert_record_values(json::parse(
      R"({"max_output_tokens":4096.0,"context_window_size":-5,"is_active":7,"capabilities":["a", {"b":1}]})"));
  EXPECT_FALSE(numbers.max_output_tokens);
  EXPECT_EQ(numbers.context_window_size, -5);
  EXPECT_EQ(numbers.is_active, 7);
  EXPECT_EQ(numbers.capabilities_json, R"(["a",{"b":1}])");
  EXPECT_EQ(upsert_record_values(json::Json(3)).model_id, "");

  auto provider = json::parse(R"({"provider_code":"p","provider_name":"P"})");
  EXPECT_FALSE(catalogue_entry_values(provider, json::parse(R"({"model_code":""})")));
  EXPECT_FALSE(catalogue_entry_values(provider, json::parse(R"({"model_code":5})")));
  auto entry = catalogue_entry_values(
      provider, json::parse(R"({"model_code":"v","model_category":"video","is_active":2})"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->capabilities_json, R"(["video"])");
  EXPECT_EQ(entry->is_active, 0);
  EXPECT_EQ(entry->provider_name, "P");
}

TEST(AiModelCatalogue, ListsWritesAndKeepsTheUsersEnabledFlag) {
  TestApp t;
  auto upsert = t.invoke("upsert_ai_models", {{"models", json::parse(R"([
    {"model_id":"m3","model_name":"b","provider_code":"a","provider_name":"A","capabilities":["text"],"is_active":1},
    {"model_id":"m1","model_name":"a","provider_code":"b","is_active":1,"max_output_tokens":100},
    {"model_id":"m2","model_name":"z","provider_code":"a","is_active":2,"is_enabled":0},
    {"model_id":"m4","model_name":"c","provider_code":"B","is_active":1}
  ])")}});
  ASSERT_TRUE(upsert.ok) << upsert.error;
  EXPECT_EQ(upsert.dump(), R"({"success":true})");

  auto all = t.invoke("list_ai_models");
  EXPECT_EQ(ids_of(all.value), json::parse(R"(["m4","m3","m2","m1"])"));
  EXPECT_EQ(
      json::dump(all.value[1]),
      R"({"id":"m3","name":"b","provider":"a","provider_name":"A","description":"",)"
      R"("max_tokens":0,"context_window":0,"version":"","category":"","capabilities":["text"],)"
      R"("is_active":true,"is_visible":true,"is_enabled":true})");
  EXPECT_EQ(all.value[2]["is_active"], true);  // 2 shows as active ...
  // ... but only is_active 1 is listed as enabled, and only while the user keeps it on.
  ASSERT_TRUE(t.invoke("set_ai_model_enabled", {{"modelId", "m4"}, {"enabled", false}}).ok);
  EXPECT_EQ(ids_of(t.invoke("list_enabled_ai_models").value), json::parse(R"(["m3","m1"])"));

  // A rewrite keeps the user's switch.
  ASSERT_TRUE(
      t.invoke(
           "upsert_ai_models",
           {{"models",
             json::parse(
                 R"([{"model_id":"m4","model_name":"c2","provider_code":"B","is_active":1}])")}})
          .ok);
  EXPECT_EQ(sql_value<int>("SELECT is_enabled FROM ai_models_v2 WHERE model_id = 'm4'"), 0);
  EXPECT_TRUE(t.invoke("set_ai_model_enabled", {{"modelId", "none"}, {"enabled", true}}).ok);

  auto meta = t.invoke("get_ai_model_meta", {{"modelId", "m1"}});
  EXPECT_EQ(
      meta.dump(),
      R"({"success":true,"data":{"modelId":"m1","modelType":"b","modelVersion":"m1","contextWindow":0}})");
  EXPECT_EQ(t.invoke("get_ai_model_meta", {{"modelId", "zz"}}).error, "模型不存在");

  ASSERT_TRUE(t.invoke("delete_ai_models_not_in", {{"keepIds", {"m1", "m3", "m1"}}}).ok);
  EXPECT_EQ(ids_of(t.invoke("list_ai_models").value), json::parse(R"(["m3","m1"])"));
  ASSERT_TRUE(t.invoke("delete_ai_models_not_in", {{"keepIds", json::Json::array()}}).ok);
  EXPECT_TRUE(t.invoke("list_ai_models").value.empty());

  // A row this system did not write, with a NULL text, fails the list as a whole.
  sql("INSERT INTO ai_models_v2 (model_id, model_name, provider_code, provider_name) VALUES "
      "('x','x','x',NULL)");
  auto broken = t.invoke("list_ai_models");
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.error.rfind("Database error: ", 0), 0u);
  EXPECT_NE(broken.error.find("provider_name"), std::string::npos) << broken.error;
}

TEST(AiModelSelection, SelectionAndLocalModels) {
  TestApp t;
  EXPECT_EQ(t.invoke("get_selected_ai_model").dump(),
            R"({"success":true,"data":{"selectedModelId":""}})");
  ASSERT_TRUE(t.invoke("upsert_ai_models",
                       {{"models", json::parse(R"([{"model_id":"a"},{"model_id":"b"}])")}})
                  .ok);

  ASSERT_TRUE(t.invoke("set_selected_ai_model", {{"modelId", "b"}}).ok);
  EXPECT_EQ(t.invoke("get_selected_ai_model").value["data"]["selectedModelId"], "b");
  EXPECT_EQ(sql_value<std::string>("SELECT group_concat(model_id || is_selected) FROM (SELECT * "
                                   "FROM ai_models_v2 ORDER BY model_id)"),
            "a0,b1");
  ASSERT_TRUE(t.invoke("set_selected_ai_model", {{"modelId", "ghost"}}).ok);
  EXPECT_EQ(t.invoke("get_selected_ai_model").value["data"]["selectedModelId"], "ghost");
  EXPECT_EQ(sql_value<int>("SELECT SUM(is_selected) FROM ai_models_v2"), 0);
  ASSERT_TRUE(t.invoke("set_selected_ai_model", {{"modelId", ""}}).ok);
  EXPECT_EQ(t.invoke("get_selected_ai_model").value["data"]["selectedModelId"], "");

  auto first = t.invoke("add_ai_model", {{"modelType", "llm"}, {"modelName", "n"}});
  ASSERT_TRUE(first.ok) << first.error;
  std::int64_t id = first.value["id"].get<std::int64_t>();
  EXPECT_EQ(first.dump(), R"({"success":true,"id":)" + std::to_string(id) + "}");
  EXPECT_EQ(sql_value<int>("SELECT model_path IS NULL AND is_enabled = 0 FROM ai_models"), 1);
  ASSERT_TRUE(t.invoke("toggle_ai_model", {{"id", id}, {"isEnabled", true}}).ok);
  EXPECT_EQ(sql_value<int>("SELECT is_enabled FROM ai_models"), 1);
  ASSERT_TRUE(t.invoke("delete_ai_model", {{"id", id}}).ok);
  auto second =
      t.invoke("add_ai_model", {{"modelType", "llm"}, {"modelName", "n"}, {"modelPath", "/p"}});
  EXPECT_EQ(second.value["id"], id + 1);  // never reused
  EXPECT_TRUE(t.invoke("toggle_ai_model", {{"id", 999}, {"isEnabled", false}}).ok);
  EXPECT_TRUE(t.invoke("delete_ai_model", {{"id", 999}}).ok);
  EXPECT_FALSE(t.invoke("toggle_ai_model", {{"id", 1.5}, {"isEnabled", false}}).ok);
  EXPECT_FALSE(t.invoke("toggle_ai_model", {{"id", "1"}, {"isEnabled", false}}).ok);
}

TEST(AiModelSync, MergesTheServiceListAndFallsBackToTheStoredOne) {
  ModelService service;
  TestApp t;
  // Stored before the sync: a (which the user disabled), c (selected, gone from the service).
  ASSERT_TRUE(
      t.invoke("upsert_ai_models",
               {{"models",
                 json::parse(R"([{"model_id":"a","provider_code":"old"},{"model_id":"c"}])")}})
          .ok);
  ASSERT_TRUE(t.invoke("set_ai_model_enabled", {{"modelId", "a"}, {"enabled", false}}).ok);
  ASSERT_TRUE(t.invoke("set_selected_ai_model", {{"modelId", "c"}}).ok);

  service.answer_with(R"({"code":200,"data":{"data":[
    {"provider_code":"p","provider_name":"P","models":[
      {"model_code":"a","model_name":"A","model_category":"Chat","is_active":1,"max_output_tokens":8192,"context_window_size":128000,"version":"1"},
      {"model_code":"","model_name":"skipped"},
      {"model_code":"b","model_name":"B","model_category":"video","is_active":true,"max_output_tokens":1.5}]},
    {"provider_code":"q","models":"not a list"},
    7]}})");
  auto synced = t.invoke("sync_and_list_all_ai_models", {{"accessToken", "tok"}});
  ASSERT_TRUE(synced.ok) << synced.error;
  EXPECT_EQ(service.authorization, "Bearer tok");
  EXPECT_EQ(service.body, R"({"is_active":1})");
  EXPECT_EQ(
      synced.dump(),
      R"({"success":true,"data":{"models":[)"
      R"({"id":"a","name":"A","provider":"p","provider_name":"P","description":"","max_tokens":8192,)"
      R"("context_window":128000,"version":"1","category":"Chat","capabilities":["text","code"],)"
      R"("is_active":true,"is_visible":true,"is_enabled":false},)"
      R"({"id":"b","name":"B","provider":"p","provider_name":"P","description":"","max_tokens":0,)"
      R"("context_window":0,"version":"","category":"video","capabilities":["video"],)"
      R"("is_active":false,"is_visible":true,"is_enabled":true}],"selectedModelId":""}})");

  // Failures of the service leave the stored catalogue as it is and still answer it.
  const std::string stored = synced.dump();
  for (const char* answer : {R"({"code":401,"message":"expired"})", R"({"code":401})", "<html>",
                             R"({"code":200,"data":{}})"}) {
    service.answer_with(answer);
    auto r = t.invoke("sync_and_list_all_ai_models", {{"accessToken", "tok"}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.dump(), stored) << answer;
  }
  // No token: no request at all.
  int before = service.requests.load();
  for (const json::Json& args : {json::Json::object(), json::Json{{"accessToken", ""}},
                                 json::Json{{"accessToken", nullptr}}})
    EXPECT_EQ(t.invoke("sync_and_list_all_ai_models", args).dump(), stored);
  EXPECT_EQ(service.requests.load(), before);

  // An empty list deletes nothing but still clears a selection that points nowhere.
  ASSERT_TRUE(t.invoke("set_selected_ai_model", {{"modelId", "gone"}}).ok);
  service.answer_with(R"({"code":200,"data":{"data":[]}})");
  auto empty = t.invoke("sync_and_list_all_ai_models", {{"accessToken", "tok"}});
  EXPECT_EQ(empty.value["data"]["models"].size(), 2u);
  EXPECT_EQ(empty.value["data"]["selectedModelId"], "");
}

TEST(AiModelSync, AFailedRowKeepsTheRowsBeforeItAndIsOnlyLogged) {
  ModelService service;
  TestApp t;
  const auto log = t.data_dir() / "sync.log";
  app::log::install_file_logger(log, true);
  ASSERT_TRUE(
      t.invoke("upsert_ai_models", {{"models", json::parse(R"([{"model_id":"old"}])")}}).ok);
  sql("CREATE TRIGGER refuse_bad BEFORE INSERT ON ai_models_v2 WHEN NEW.model_id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'bad model refused'); END");
  service.answer_with(R"({"code":200,"data":{"data":[{"provider_code":"p","models":[
    {"model_code":"a"},{"model_code":"bad"},{"model_code":"c"}]}]}})");
  auto r = t.invoke("sync_and_list_all_ai_models", {{"accessToken", "tok"}});
  app::log::uninstall_logger();
  ASSERT_TRUE(r.ok) << r.error;
  // a stays written, c was never tried, and nothing was deleted.
  EXPECT_EQ(ids_of(r.value["data"]["models"]), json::parse(R"(["old","a"])"));
  std::string text = util::read_file(log);
  EXPECT_NE(text.find("[WARN] 远程模型同步失败，使用本地缓存: Database error: bad model refused"),
            std::string::npos)
      << text;

  // The front end's bulk write: the same rule, but the failure rejects the call.
  auto upsert = t.invoke(
      "upsert_ai_models",
      {{"models",
        json::parse(
            R"([{"model_id":"x1","model_name":"x1"},{"model_id":"bad"},{"model_id":"x3"}])")}});
  EXPECT_EQ(upsert.error, "Database error: bad model refused");
  EXPECT_EQ(ids_of(t.invoke("list_ai_models").value), json::parse(R"(["old","x1","a"])"));
}

}  // namespace
}  // namespace halcyra::models
