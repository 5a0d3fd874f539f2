// Retrieval models: their settings in rag_model_config, the guarded folder removal, and the
// download from a fake model hub on loopback with progress events and cancel.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "db/database.hpp"
#include "features/models/rag_download.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/support/test_support.hpp"
#include "util/files.hpp"

namespace halcyra::models {
namespace {

namespace fs = std::filesystem;
using testing::FakeService;
using testing::ScopedEnv;
using testing::TestApp;

template <class T>
T sql_value(const std::string& query) {
  return db::with_database([&](db::Connection& db) { return db.query_value<T>(query); });
}

TEST(RagModelConfig, StoresPathsThresholdsAndConfigurations) {
  TestApp t;
  EXPECT_EQ(t.invoke("rag_model_get_paths").dump(),
            R"({"success":true,"data":{"embedding":null,"rerank":null,"vision":null}})");

  ASSERT_TRUE(t.invoke("rag_model_set_similarity_threshold",
                       {{"modelType", "vision"}, {"similarityThreshold", 0.55}})
                  .ok);
  ASSERT_TRUE(t.invoke("rag_model_set_path", {{"modelType", "rerank"}, {"modelPath", "/m/r"}}).ok);
  ASSERT_TRUE(t.invoke("rag_model_set_similarity_threshold",
                       {{"modelType", "embedding"}, {"similarityThreshold", 1}})
                  .ok);
  ASSERT_TRUE(t.invoke("rag_model_update_embedding_config",
                       {{"payload", {{"modelName", "e5"}, {"dim", 3}}}})
                  .ok);
  ASSERT_TRUE(t.invoke("rag_model_set_path",
                       {{"modelType", "other"}, {"modelPath", "/x"}, {"modelName", "o"}})
                  .ok);
  auto paths = t.invoke("rag_model_get_paths");
  ASSERT_TRUE(paths.ok) << paths.error;
  const auto& data = paths.value["data"];
  EXPECT_EQ(data["embedding"]["modelName"], "e5");
  EXPECT_EQ(data["embedding"]["modelPath"], "");
  EXPECT_EQ(json::dump(data["embedding"]["similarityThreshold"]), "1.0");
  EXPECT_EQ(data["rerank"]["modelPath"], "/m/r");
  EXPECT_EQ(data["rerank"]["modelName"], "");
  EXPECT_EQ(json::dump(data["rerank"]["similarityThreshold"]), "0.7");
  EXPECT_EQ(data["vision"]["modelPath"], "");
  EXPECT_EQ(json::dump(data["vision"]["similarityThreshold"]), "0.55");
  EXPECT_EQ(data["vision"]["lastUpdated"].get<std::string>().size(), 19u);
  EXPECT_EQ(json::dump(data).find("other"), std::string::npos);

  ASSERT_TRUE(
      t.invoke("rag_model_update_voice_config", {{"payload", json::parse(R"({"b":1,"a":[true]})")}})
          .ok);
  ASSERT_TRUE(t.invoke("rag_model_update_retriever_config", {{"payload", "text"}}).ok);
  ASSERT_TRUE(t.invoke("rag_model_update_rerank_config", {{"payload", json::Json::array()}}).ok);
  EXPECT_EQ(
      sql_value<std::string>("SELECT config_json FROM rag_model_config WHERE model_type='voice'"),
      R"({"b":1,"a":[true]})");
  EXPECT_EQ(sql_value<std::string>(
                "SELECT config_json FROM rag_model_config WHERE model_type='retriever'"),
            R"("text")");
  EXPECT_EQ(sql_value<std::string>(
                "SELECT config_json || model_path FROM rag_model_config WHERE model_type='rerank'"),
            "[]");
  EXPECT_FALSE(t.invoke("rag_model_set_similarity_threshold",
                        {{"modelType", "x"}, {"similarityThreshold", "0.5"}})
                   .ok);

  auto target = t.invoke("rag_model_get_default_download_path", {{"modelName", "BAAI/bge\\small"}});
  EXPECT_EQ(
      target.dump(),
      json::dump({{"success", true},
                  {"targetPath", (t.data_dir() / "rag-models" / "BAAI_bge_small").string()}}));
  EXPECT_EQ(t.invoke("rag_model_cancel_download", {{"taskId", "unknown"}}).dump(),
            R"({"success":true})");
}

TEST(RagModelConfig, DeletesOnlyFoldersInsideTheModelsFolder) {
  TestApp t;
  fs::path inside = t.data_dir() / "rag-models" / "owner_model";
  fs::path outside = t.data_dir() / "precious";
  fs::path linked = t.data_dir() / "rag-models" / "link";
  for (const auto& dir : {inside, outside}) {
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "sub" / "f.bin") << "x";
  }
  fs::create_directory_symlink(outside, linked);

  struct Case {
    const char* type;
    fs::path path;
    bool removed;
  };
  const Case cases[] = {{"embedding", inside, true},
                        {"rerank", outside, false},
                        {"vision", t.data_dir() / "rag-models" / ".." / "precious", false},
                        {"other", linked, false},
                        {"whole", t.data_dir() / "rag-models", false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(
        t.invoke("rag_model_set_path", {{"modelType", c.type}, {"modelPath", c.path.string()}}).ok);
    auto r = t.invoke("rag_model_delete_model", {{"modelType", c.type}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["deletedPath"], c.path.string());
    EXPECT_EQ(fs::exists(c.path), !c.removed) << c.type;
  }
  EXPECT_TRUE(fs::exists(outside / "sub" / "f.bin"));
  EXPECT_EQ(sql_value<int>("SELECT COUNT(*) FROM rag_model_config"), 0);
  EXPECT_EQ(t.invoke("rag_model_delete_model", {{"modelType", "none"}}).dump(),
            R"({"success":true})");
  ASSERT_TRUE(t.invoke("rag_model_set_path", {{"modelType", "empty"}, {"modelPath", ""}}).ok);
  EXPECT_EQ(t.invoke("rag_model_delete_model", {{"modelType", "empty"}}).dump(),
            R"({"success":true,"deletedPath":""})");
}

// The hub: a repository listing and its files, with a file that stalls until released.
struct Hub {
  FakeService service;
  std::string listing;
  int listing_status = 200;
  std::atomic<int> file_requests{0};
  std::atomic<bool> stall_started{false};
  std::atomic<bool> release{false};
  std::string last_listing_path;
  std::unique_ptr<ScopedEnv> env;

  Hub() {
    service.on().Get(R"(/api/models/(.+)/tree/main)",
                     [this](const httplib::Request& req, httplib::Response& res) {
                       last_listing_path = req.path;
                       EXPECT_EQ(req.get_header_value("User-Agent"), "Ferrowind/1.0");
                       res.status = listing_status;
                       res.set_content(listing, "application/json");
                     });
    service.on().Get(
        R"(/(.+)/resolve/main/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
          ++file_requests;
          std::string file = req.matches[2];
          if (file == "stall.bin") {
            res.set_chunked_content_provider(
                "application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
                  if (offset == 0) {
                    sink.write("abc", 3);
                    stall_started = true;
                    return true;
                  }
                  for (int i = 0; i < 500 && !release; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                  sink.done();
                  return true;
                });
            return;
          }
          res.set_content(std::string(file.size() * 100, 'x'), "application/octet-stream");
        });
    env = std::make_unique<ScopedEnv>("HALCYRA_HF_URL", service.start());
  }
  ~Hub() { release = true; }
};

// The download events of one task, once its last ("done" or "error") arrived.
std::vector<json::Json> download_events(TestApp& t, const std::string& task_id) {
  for (int i = 0; i < 500; ++i) {
    std::vector<json::Json> mine;
    for (const auto& e : t.events().events()) {
      if (e.name != kDownloadProgressEvent) continue;
      auto payload = json::parse(e.payload);
      if (payload["taskId"] == task_id) mine.push_back(payload);
    }
    if (!mine.empty() && (mine.back()["type"] == "done" || mine.back()["type"] == "error"))
      return mine;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "download " << task_id << " did not end";
  return {};
}

TEST(RagModelDownload, FetchesModelFilesWithProgressAndRecordsTheFolder) {
  Hub hub;
  // Sizes are 100 bytes per character of the name, as the hub's files are.
  hub.listing = R"([{"type":"file","path":"config.json","size":1100},
                    {"type":"file","path":"model.safetensors","size":1700},
                    {"type":"file","path":".gitattributes","size":10},
                    {"type":"file","path":"weights.SAFETENSORS","size":5},
                    {"type":"directory","path":"onnx","size":0}])";
  TestApp t;
  auto start = t.invoke("rag_model_start_download",
                        {{"modelType", "embedding"}, {"modelName", "org/my model#1"}});
  ASSERT_TRUE(start.ok) << start.error;
  const std::string task_id = start.value["taskId"];
  const fs::path folder = t.data_dir() / "rag-models" / "org_my model#1";
  EXPECT_EQ(start.value["targetPath"], folder.string());
  EXPECT_TRUE(std::regex_match(task_id, std::regex("ragmodel_[0-9]+_[0-9a-f]{1,4}")));

  auto events = download_events(t, task_id);
  ASSERT_EQ(events.size(), 4u);
  const std::string dir = folder.string();
  EXPECT_EQ(json::dump(events[0]), json::dump({{"taskId", task_id},
                                               {"modelType", "embedding"},
                                               {"type", "start"},
                                               {"percent", 0.0},
                                               {"localDir", dir}}));
  EXPECT_EQ(events[1]["downloaded"], 1100);
  EXPECT_EQ(events[1]["total"], 2800);
  EXPECT_NEAR(events[1]["percent"].get<double>(), 39.2857, 0.001);
  EXPECT_EQ(events[1]["file"], "config.json");
  EXPECT_EQ(events[2]["percent"], 100.0);
  EXPECT_EQ(json::dump(events[3]), json::dump({{"taskId", task_id},
                                               {"modelType", "embedding"},
                                               {"type", "done"},
                                               {"percent", 100.0},
                                               {"localDir", dir}}));
  EXPECT_EQ(util::read_file(folder / "model.safetensors").size(), 1700u);
  EXPECT_FALSE(fs::exists(folder / ".gitattributes"));
  // The name reaches the hub whole: its blank and "#" were encoded, not cut or refused.
  EXPECT_EQ(hub.last_listing_path, "/api/models/org/my model#1/tree/main");
  EXPECT_EQ(sql_value<std::string>("SELECT model_path || '|' || model_name FROM rag_model_config "
                                   "WHERE model_type = 'embedding'"),
            dir + "|org/my model#1");

  // Again: every file is in place, so nothing is fetched.
  int fetched = hub.file_requests.load();
  auto again = t.invoke("rag_model_start_download",
                        {{"modelType", "embedding"}, {"modelName", "org/my model#1"}});
  auto second = download_events(t, again.value["taskId"]);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1]["type"], "done");
  EXPECT_EQ(hub.file_requests.load(), fetched);

  // A file of another length is fetched again, whole, and counted once.
  util::write_file(folder / "model.safetensors", "short");
  auto third = t.invoke("rag_model_start_download",
                        {{"modelType", "embedding"}, {"modelName", "org/my model#1"}});
  auto refetched = download_events(t, third.value["taskId"]);
  ASSERT_EQ(refetched.size(), 3u);
  EXPECT_EQ(refetched[1]["file"], "model.safetensors");
  EXPECT_EQ(refetched[1]["downloaded"], 2800);
  EXPECT_EQ(util::read_file(folder / "model.safetensors").size(), 1700u);
  EXPECT_EQ(hub.file_requests.load(), fetched + 1);
}

TEST(RagModelDownload, FailuresEndWithOneErrorEvent) {
  Hub hub;
  TestApp t;
  fs::path target = t.data_dir() / "chosen";
  struct Case {
    int status;
    std::string listing;
    std::string message;
  };
  const Case cases[] = {
      {404, "{}", "HuggingFace API 返回错误: 404 Not Found"},
      {200, R"([{"path":"README.md","size":5},{"path":"dir","size":0}])", "未找到模型文件"},
      {200, R"({"not":"a list"})", "解析 HuggingFace API 响应失败: "},
      // A listing that tries to write outside the model folder is refused before any fetch.
      {200, R"([{"path":"config.json","size":1100},{"path":"../../escape.json","size":5}])",
       "非法的模型文件路径: ../../escape.json"},
      {200, R"([{"path":"/etc/evil.json","size":5}])", "非法的模型文件路径: /etc/evil.json"},
  };
  for (const auto& c : cases) {
    hub.listing_status = c.status;
    hub.listing = c.listing;
    auto start =
        t.invoke("rag_model_start_download",
                 {{"modelType", "rerank"}, {"modelName", "o/m"}, {"targetPath", target.string()}});
    ASSERT_TRUE(start.ok) << start.error;
    EXPECT_EQ(start.value["targetPath"], target.string());
    auto events = download_events(t, start.value["taskId"]);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["type"], "error");
    EXPECT_EQ(events[1]["message"].get<std::string>().rfind(c.message, 0), 0u)
        << events[1]["message"];
    EXPECT_EQ(json::dump(events[1]).find("localDir"), std::string::npos);
  }
  EXPECT_EQ(hub.file_requests.load(), 0);
  EXPECT_FALSE(fs::exists(t.data_dir().parent_path() / "escape.json"));
  EXPECT_EQ(sql_value<int>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'rag_model_config'"),
            0);

  for (const char* bad : {"../x", "a/../../b", "", "a//b"}) {
    auto r = t.invoke("rag_model_start_download", {{"modelType", "e"}, {"modelName", bad}});
    EXPECT_FALSE(r.ok) << bad;
    EXPECT_EQ(r.error, std::string("无效的模型名称: ") + bad);
  }
}

TEST(RagModelDownload, CancelStopsARunningDownload) {
  Hub hub;
  hub.listing = R"([{"path":"stall.bin","size":100000}])";
  TestApp t;
  auto start =
      t.invoke("rag_model_start_download", {{"modelType", "vision"}, {"modelName", "o/slow"}});
  ASSERT_TRUE(start.ok);
  for (int i = 0; i < 500 && !hub.stall_started; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(hub.stall_started);
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(t.invoke("rag_model_cancel_download", {{"taskId", start.value["taskId"]}}).dump(),
            R"({"success":true})");
  auto events = download_events(t, start.value["taskId"]);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["message"], "下载已取消");
  fs::path folder = t.data_dir() / "rag-models" / "o_slow";
  EXPECT_FALSE(fs::exists(folder / "stall.bin"));
  EXPECT_FALSE(fs::exists(folder / "stall.bin.part"));
  hub.release = true;
}

}  // namespace
}  // namespace halcyra::models
