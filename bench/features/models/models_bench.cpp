// Catalogue synchronisation of 1,000 models (10 providers of 100) against a local model
// service: the request, the merge into ai_models_v2 and the final list, end to end. The first
// iteration inserts, the later ones rewrite every row. Target: under 200 ms.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "db/database.hpp"
#include "json/json.hpp"
#include "features/models/catalogue_sync.hpp"
#include "tests/features/account/support/fake_service.hpp"

namespace {

using namespace halcyra;

std::string catalogue_answer(int providers, int per_provider) {
  json::Json list = json::Json::array();
  for (int p = 0; p < providers; ++p) {
    json::Json models = json::Json::array();
    for (int m = 0; m < per_provider; ++m)
      models.push_back({{"model_code", "model-" + std::to_string(p) + "-" + std::to_string(m)},
                        {"model_name", "Model " + std::to_string(m)},
                        {"description", "A model for the benchmark"},
                        {"model_category", m % 3 ? "chat" : "image"},
                        {"max_output_tokens", 8192},
                        {"context_window_size", 128000},
                        {"version", "1.0"},
                        {"is_active", 1}});
    list.push_back({{"provider_code", "p" + std::to_string(p)},
                    {"provider_name", "Provider " + std::to_string(p)},
                    {"models", models}});
  }
  return json::dump({{"code", 200}, {"data", {{"data", list}}}});
}

void BM_SyncCatalogue(benchmark::State& state) {
  const int models = static_cast<int>(state.range(0));
  const std::string answer = catalogue_answer(10, models / 10);
  testing::FakeService service;
  service.on().Post("/api/v1/ai-model-list/models",
                    [&](const httplib::Request&, httplib::Response& res) {
                      res.set_content(answer, "application/json");
                    });
  testing::ScopedEnv account("HALCYRA_ACCOUNT_URL", service.start());

  auto dir = std::filesystem::temp_directory_path() / "halcyra-models-bench";
  std::filesystem::remove_all(dir);
  db::init_database(dir.string());
  std::size_t listed = 0;
  for (auto _ : state)
    listed = models::sync_and_list_all_ai_models(std::string("tok")).models.size();
  if (listed != std::size_t(models))
    state.SkipWithError("the synchronisation did not list every model");
  state.counters["models"] = double(listed);
  db::testing::reset_database();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SyncCatalogue)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
