// The program's commands behind a loopback bridge, in the benchmark's own process, over a data
// folder the caller names: what the page calls, without a program start per call. For
// benchmarks that link halcyra_program.
#pragma once

#include <filesystem>
#include <memory>

#include "app/app.hpp"
#include "ipc/invoke.hpp"
#include "program/bridge.hpp"
#include "program/register.hpp"

namespace halcyra::bench {

class ServedBridge {
 public:
  explicit ServedBridge(const std::filesystem::path& data_dir)
      : app_(std::make_unique<app::App>(data_dir)),
        invoker_(std::make_unique<ipc::Invoker>(*app_, program::command_table())),
        bridge_(std::make_unique<program::Bridge>(*app_, *invoker_, program::BridgeOptions{})) {
    bridge_->start();
  }
  ~ServedBridge() {
    bridge_->stop();
    bridge_.reset();
    invoker_.reset();
    app_->shutdown();
    app_.reset();
  }
  ServedBridge(const ServedBridge&) = delete;
  ServedBridge& operator=(const ServedBridge&) = delete;

  program::Bridge& bridge() { return *bridge_; }
  app::App& app() { return *app_; }

 private:
  std::unique_ptr<app::App> app_;
  std::unique_ptr<ipc::Invoker> invoker_;
  std::unique_ptr<program::Bridge> bridge_;
};

}  // namespace halcyra::bench
