// The loopback HTTP bridge the front end talks to in place of the web view's IPC.
//
//   POST /invoke/NAME   body: JSON arguments (or application/octet-stream bytes)
//                       200 with the result JSON, 400 with the rejection text as a JSON string
//   GET  /events        server-sent events, one {"event","payload"} object per event
//   GET  other paths    the embedded front end (no token needed: pages load it by address)
//
// Every request needs "Authorization: Bearer TOKEN". The calling window's label comes from
// the "x-window-label" header (default "main"); a request whose Origin is not the bridge's
// own comes from a remote page. Events emitted to one window reach only streams opened with
// that label (header or ?label=).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace halcyra::app {
class App;
}

namespace halcyra::config {
class AssetProvider;
}

namespace halcyra::ipc {

class Invoker;

struct BridgeOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string token;  // empty: a fresh random token
  // The front end served for GET of other paths; null: the application context's.
  const config::AssetProvider* assets = nullptr;
};

class Bridge {
 public:
  Bridge(app::App& app, Invoker& invoker, BridgeOptions options);
  ~Bridge();

  // Binds and starts serving on background threads. Throws std::runtime_error on failure.
  void start();
  void stop();

  int port() const;
  std::string url() const;  // "http://127.0.0.1:PORT"
  const std::string& token() const;

  // Writes {"url","token","pid"} to bridge.json in the folder, readable by the owner only.
  void write_bridge_file(const std::filesystem::path& data_dir) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A random token of 32 bytes as hexadecimal text.
std::string random_token();

}  // namespace halcyra::ipc
