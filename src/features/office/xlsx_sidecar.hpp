// The spreadsheet side program: found among the resources (or in the development tree),
// started once and kept running, and spoken to one JSON line per request and answer.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::office {

// An answer that has not come by then ends the program: the next request starts it again.
inline constexpr std::chrono::seconds kSidecarAnswerLimit{60};

inline constexpr const char* kSidecarMissing = "未找到 xlsx-sidecar。请先运行 npm run zoradevoz:sidecar";

// Appends path unless an equal one (component by component) is already there.
void push_unique_path(std::vector<std::filesystem::path>& paths, const std::filesystem::path& path);
// The candidates under the resource folder (when known) and the development tree, in order.
std::vector<std::filesystem::path> xlsx_sidecar_candidates(
    const std::optional<std::filesystem::path>& resources,
    const std::optional<std::filesystem::path>& development);
// The first candidate that exists. Throws util::Error kSidecarMissing.
std::filesystem::path locate_xlsx_sidecar(const std::optional<std::filesystem::path>& resources,
                                          const std::optional<std::filesystem::path>& development);

class XlsxSidecar {
 public:
  explicit XlsxSidecar(app::App& app);
  ~XlsxSidecar();
  static XlsxSidecar& of(app::App& app);

  // Sends the payload and answers the program's reply. Blocks; runs as blocking work.
  // Throws util::Error with the failing step's text.
  json::Json request(const json::Json& payload);

 private:
  struct Running;
  app::App& app_;
  std::mutex mutex_;  // one exchange at a time, and one start
  std::unique_ptr<Running> running_;
};

}  // namespace halcyra::office
