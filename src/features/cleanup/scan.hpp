// Starting a scan: the scan thread runs the driver and publishes the newest scan's result,
// the progress thread reports the live counters as "cleanup:progress" every 400 ms.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "features/cleanup/scan_tree.hpp"
#include "features/cleanup/state.hpp"
#include "features/cleanup/walk.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::cleanup {

inline constexpr const char* kProgressEvent = "cleanup:progress";

// The request's flags and the walk's workers; the table reader uses the first two flags.
using ScanOptions = WalkOptions;

// The driver: canonical root, the master file table when it can be read, else the walk;
// then roll-up and classification. Throws util::Error with the scan's failure text.
ScanTree run_scan(const std::string& root, std::optional<ScanTree> reusable,
                  const ScanOptions& options, ScanProgress& progress,
                  const std::atomic<bool>& cancel);

// Workers for a request's thread count: 0 means the processors offered, at most 8.
unsigned scan_workers(std::uint32_t threads);

// Throws util::Error "请选择要扫描的目录" or "扫描目标不是目录" before anything changes.
ScanStatus start_scan(app::App& app, const ScanRequest& request);

}  // namespace halcyra::cleanup
