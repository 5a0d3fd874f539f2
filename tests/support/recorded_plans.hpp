// The query plans of the statements a test makes the stores prepare (db/query_plans.hpp),
// recorded into a folder of the test's own while the object lives; the suite's own recording
// goes on afterwards. Header only: any test program that links the database layer uses it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/query_plans.hpp"
#include "json/json.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::testing {

struct RecordedPlan {
  std::string sql;
  std::string file;
  std::vector<std::string> plan;

  bool has_step(std::string_view step) const {
    for (const std::string& detail : plan)
      if (detail == step) return true;
    return false;
  }
  bool scans() const {
    for (const std::string& detail : plan)
      if (detail.rfind("SCAN ", 0) == 0) return true;
    return false;
  }
};

class RecordedPlans {
 public:
  // every_plan: plans without a SCAN step too (the suite records only those with one).
  explicit RecordedPlans(bool every_plan = true)
      : before_(db::query_plans::testing::record_to(dir_.path().string(), every_plan)) {}
  ~RecordedPlans() { db::query_plans::testing::record_to(before_); }
  RecordedPlans(const RecordedPlans&) = delete;
  RecordedPlans& operator=(const RecordedPlans&) = delete;

  const std::filesystem::path& folder() const { return dir_.path(); }

  std::vector<RecordedPlan> all() const {
    std::vector<RecordedPlan> plans;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::string text = util::read_file(entry.path());
      std::size_t at = 0;
      while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        json::Json record = json::parse(std::string_view(text).substr(at, end - at));
        at = end + 1;
        RecordedPlan plan{record["sql"].get<std::string>(), record["file"].get<std::string>(), {}};
        for (const auto& step : record["plan"]) plan.plan.push_back(step.get<std::string>());
        plans.push_back(std::move(plan));
      }
    }
    return plans;
  }

  // The plans of the statements whose SQL holds every one of the texts.
  std::vector<RecordedPlan> of(std::initializer_list<std::string_view> texts) const {
    std::vector<RecordedPlan> found;
    for (RecordedPlan& plan : all()) {
      bool all_there = true;
      for (std::string_view text : texts)
        all_there = all_there && plan.sql.find(text) != std::string::npos;
      if (all_there) found.push_back(std::move(plan));
    }
    return found;
  }

 private:
  TempDir dir_;
  std::optional<std::string> before_;
};

}  // namespace halcyra::testing
