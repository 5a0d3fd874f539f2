// The language-server commands alone over a fresh data folder with the main database, a
// scripted language server of our own (python3) and helpers to wait for what servers send.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/log.hpp"
#include "db/database.hpp"
#include "features/lsp/commands.hpp"
#include "json/json.hpp"
#include "tests/support/area_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::testing {

struct LspDatabaseReset {
  LspDatabaseReset() { db::testing::reset_database(); }
  ~LspDatabaseReset() { db::testing::reset_database(); }
};

class LspApp : private LspDatabaseReset, public AreaApp {
 public:
  LspApp()
      : AreaApp(lsp::register_lsp_commands,
                [](const std::filesystem::path& dir) { db::init_database(dir.string()); }) {}

  // Records a plug-in whose server is the given program and arguments.
  void install(const std::string& id, const std::string& command,
               const std::vector<std::string>& args) {
    json::Json data = {{"id", id},           {"title", id},
                       {"install", "local"}, {"command", command},
                       {"args", args},       {"languageId", "plaintext"}};
    AreaResult r = invoke("plugin_install", {{"pluginData", data}});
    if (!r.ok) throw std::runtime_error(r.error);
  }
};

// The log file of the process for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(std::filesystem::path file) : file_(std::move(file)) {
    app::log::install_file_logger(file_, true);
  }
  ~LogCapture() { app::log::uninstall_logger(); }
  std::string text() const {
    std::ifstream in(file_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Waits (at most 20 s) until the log holds the text.
  bool wait_for(const std::string& needle) const {
    for (int i = 0; i < 400; ++i) {
      if (text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::filesystem::path file_;
};

// Sets an environment variable for the life of the object.
class EnvSetting {
 public:
  EnvSetting(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvSetting() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A language server in python3 whose behaviour the first argument chooses; every message it
// receives is appended, one JSON text a line, to the file named by the second argument.
//   exit     ends before reading anything
//   silent   says "building the index" on its error stream and never answers
//   error    answers initialize with the error "boom"
//   normal   before answering initialize: two requests in one write (configuration with three
//            items, workspaceFolders) and an unknown request split over three writes; then
//            answers didOpen with publishDiagnostics for its uri, and a didOpen whose language
//            is "flood" with as many 1 KiB notifications as its text says, one whose language
//            is "huge" with the header of a 1 GiB message and then zeros until its end, one
//            whose language is "nolength" with header blocks without a Content-Length
//   zeros    reads nothing, sends one notification whose params are [0,0,…] of 31 MiB and
//            a small one after it, and ends
//   drain    as normal up to initialize, then reads and drops everything (benchmarks)
//   flood    reads nothing and sends small notifications as fast as it can for 10 s
inline constexpr const char* kScriptedServer = R"py(
import sys, json, time
mode = sys.argv[1]
log_path = sys.argv[2]
inp, out = sys.stdin.buffer, sys.stdout.buffer
def record(msg):
    with open(log_path, 'a') as f:
        f.write(json.dumps(msg) + "\n")
def read():
    head = b''
    while not head.endswith(b'\r\n\r\n'):
        c = inp.read(1)
        if not c:
            sys.exit(0)
        head += c
    n = 0
    for line in head.split(b'\r\n'):
        if line.lower().startswith(b'content-length:'):
            n = int(line.split(b':')[1])
    body = b''
    while len(body) < n:
        more = inp.read(n - len(body))
        if not more:
            sys.exit(0)
        body += more
    return json.loads(body)
def frame(msg):
    b = json.dumps(msg).encode()
    return b'Content-Length: ' + str(len(b)).encode() + b'\r\n\r\n' + b
def send(*msgs):
    out.write(b''.join(frame(m) for m in msgs))
    out.flush()
if mode == 'exit':
    sys.exit(3)
if mode == 'zeros':
    zeros = b'[' + b'0,' * ((31 << 20) // 2 - 64) + b'0]'
    body = b'{"jsonrpc":"2.0","method":"x/zeros","params":' + zeros + b'}'
    out.write(b'Content-Length: ' + str(len(body)).encode() + b'\r\n\r\n' + body)
    send({"jsonrpc": "2.0", "method": "x/after", "params": {}})
    sys.exit(0)
if mode == 'flood':
    note = frame({"jsonrpc": "2.0", "method": "window/logMessage",
                  "params": {"type": 3, "message": "tick"}}) * 64
    until = time.monotonic() + 10
    while time.monotonic() < until:
        out.write(note)
    out.flush()
    sys.exit(0)
record(read())
if mode == 'silent':
    sys.stderr.write("building the index\n")
    sys.stderr.flush()
    while True:
        record(read())
if mode == 'error':
    send({"jsonrpc": "2.0", "id": 1, "error": {"code": -32000, "message": "boom"}})
    while True:
        record(read())
send({"jsonrpc": "2.0", "id": "c1", "method": "workspace/configuration",
      "params": {"items": [{"section": "css"}, {"section": "nope"}, {}]}},
     {"jsonrpc": "2.0", "id": 7, "method": "workspace/workspaceFolders"})
whole = frame({"jsonrpc": "2.0", "id": "s1", "method": "x/unknown"})
for piece in (whole[:10], whole[10:30], whole[30:]):
    out.write(piece)
    out.flush()
    time.sleep(0.05)
send({"jsonrpc": "2.0", "id": 1, "result": {"capabilities": {}}})
if mode == 'drain':
    while inp.read(1 << 16):
        pass
    sys.exit(0)
filler = 'x' * 1000
while True:
    msg = read()
    record(msg)
    if msg.get("method") == "textDocument/didOpen":
        doc = msg["params"]["textDocument"]
        if doc["languageId"] == "huge":
            out.write(b'Content-Length: 1073741824\r\n\r\n')
            zeros = b'0' * (1 << 20)
            try:
                for _ in range(1024):
                    out.write(zeros)
                    out.flush()
            except OSError:
                sys.exit(0)
        elif doc["languageId"] == "nolength":
            try:
                while True:
                    out.write(b'Content-Type: x\r\n\r\n')
                    out.flush()
            except OSError:
                sys.exit(0)
        elif doc["languageId"] == "flood":
            note = frame({"jsonrpc": "2.0", "method": "bench/tick", "params": {"f": filler}})
            n = int(doc["text"])
            for start in range(0, n, 64):
                out.write(note * min(64, n - start))
            out.flush()
        else:
            send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
                  "params": {"uri": doc["uri"], "diagnostics": [{"message": "a"}, {"message": "b"}]}})
)py";

// The script written into the folder; answers its path.
inline std::filesystem::path write_scripted_server(const std::filesystem::path& folder) {
  std::filesystem::path script = folder / "scripted_server.py";
  std::ofstream(script) << kScriptedServer;
  return script;
}

// The messages a scripted server received so far.
inline std::vector<json::Json> received_messages(const std::filesystem::path& log) {
  std::vector<json::Json> messages;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) messages.push_back(json::parse(line));
  return messages;
}

// Waits (at most 10 s) until the scripted server received a message the predicate accepts.
inline std::optional<json::Json> wait_for_received(
    const std::filesystem::path& log, const std::function<bool(const json::Json&)>& accept) {
  for (int i = 0; i < 200; ++i) {
    for (const auto& message : received_messages(log))
      if (accept(message)) return message;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

}  // namespace halcyra::testing
