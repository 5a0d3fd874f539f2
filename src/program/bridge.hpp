// The loopback HTTP bridge the front end talks to in place of the web view's IPC.
//
//   POST /invoke/NAME   body: JSON arguments (or application/octet-stream bytes)
//                       200 with the result JSON, 400 with the rejection text as a JSON string
//   GET  /events        server-sent events, one {"event","payload"} object per event
//   POST /__ferrowind/launch   with the token: 200 with a fresh one-time launch address as a
//                       JSON string (a later start prints it, so a lost cookie costs one command)
//   OPTIONS             from a page of another origin: 403 naming it (such pages are never
//                       answered); else 204
//   GET  other paths    the embedded front end (no token needed: pages load it by address);
//                       a build that packs none answers "/" and "/index.html" with the page
//                       the windows show then (page_api.hpp, no_frontend_page)
//
// Every call needs "Authorization: Bearer TOKEN" or, from a page of the bridge's own origin,
// the session cookie that the one-time launch address set; checked on the request's head: a
// call without either is answered 401 before its body is read, and a call with the token from
// a page of another origin 403 with a text naming that origin. Every HTML page served loads
// the page API script (page_api.hpp) first. A body longer than the limit is answered
// 413 with the reason as a JSON string, also unread. Any content type but
// application/octet-stream is read as the JSON arguments. A request's head must arrive within
// a few seconds, its body within a time that grows with its length; event streams, idle
// connections and bodies on their way hold no worker. While every worker is busy and
// max_waiting_calls wait, a call is answered 503 with a JSON text. The calling window's
// label comes from the "x-window-label" header (default "main"); a request whose Origin is not the
// bridge's own comes from a remote page. Events emitted to one window reach only streams opened
// with that label (header or ?label=).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halcyra::app {
class App;
}

namespace halcyra::config {
class AssetProvider;
}

namespace halcyra::ipc {
class Invoker;
}

namespace halcyra::program {

// "bridge.json" in the data folder: where scripts and `ferrowind invoke` find the running bridge.
struct BridgeFile {
  std::string url;
  std::string token;
  std::int64_t pid = 0;
  // The data folder the bridge serves (its device and inode): a copy of the folder carries a
  // copy of the file, which must not send the copy's calls to the original's back end.
  std::optional<std::uint64_t> device;
  std::optional<std::uint64_t> inode;
};

// The folder's bridge.json; none when it is missing or cannot be read.
std::optional<BridgeFile> read_bridge_file(const std::filesystem::path& data_dir);
// The same, but a bridge.json that is there and cannot be read (not JSON, a key written twice,
// not the bridge's fields, a failure of the read itself) throws util::Error naming the file and
// why; none only when there is no such file. The back end replaces it whole, never in part.
std::optional<BridgeFile> read_bridge_file_or_throw(const std::filesystem::path& data_dir);
// Whether the bridge file names that folder as the one its back end serves.
bool bridge_file_serves(const BridgeFile& file, const std::filesystem::path& data_dir);
// Removes the folder's bridge.json when it is this process's own (its pid and its token; at a
// clean exit).
void remove_own_bridge_file(const std::filesystem::path& data_dir, const std::string& token);

inline constexpr std::size_t kMaxBodyBytes = std::size_t{512} << 20;  // 512 MiB
// A call whose request carries "x-answer: whole" is answered whole, never sent while it is
// made: the command line asks so, to print what it prints without a running back end.
inline constexpr std::string_view kWholeAnswerHeader = "x-answer";

// The text of the 413 answer (a JSON string in the body).
std::string body_too_large_text(std::size_t length, std::size_t limit);

struct BridgeOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string token;  // empty: a fresh random token
  // The front end served for GET of other paths; null: the application context's.
  const config::AssetProvider* assets = nullptr;
  // The longest request body taken from an authorised caller: above the largest arguments a
  // command takes (a file's content as base64 text).
  std::size_t max_body_bytes = kMaxBodyBytes;
  // The workers that answer calls, and the calls that may wait for one while all are busy;
  // past that a call is answered 503 with a JSON text.
  std::size_t workers = 256;
  std::size_t max_waiting_calls = 1024;
};

class Bridge {
 public:
  Bridge(app::App& app, ipc::Invoker& invoker, BridgeOptions options);
  ~Bridge();

  // Binds and starts serving on background threads. Throws std::runtime_error on failure.
  void start();
  // Stops taking calls and ends the event streams, then waits for the requests in flight.
  void stop();
  // The same, waiting for the requests in flight at most `bound` (the back end's end, whose
  // stops have ended what they wait on): false when some still run, left to the process's end.
  bool stop_within(std::chrono::milliseconds bound);

  int port() const;
  std::string url() const;  // "http://127.0.0.1:PORT"
  const std::string& token() const;
  // The one-time address that opens a browser session: its first GET sets an HttpOnly,
  // SameSite=Strict session cookie and redirects to "/"; pages of the bridge's own origin then
  // call with that cookie and no token. Empty once used.
  std::string launch_url() const;

  // Writes {"url","token","pid","device","inode"} to bridge.json in the folder, readable by the
  // owner only.
  void write_bridge_file(const std::filesystem::path& data_dir) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A random token of 32 bytes as hexadecimal text.
std::string random_token();

}  // namespace halcyra::program
