#include "features/lsp/servers.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/app.hpp"
#include "app/log.hpp"
#include "app/out_of_memory.hpp"
#include "db/database.hpp"
#include "features/lsp/protocol.hpp"
#include "json/record.hpp"
#include "platform/process/child_folder.hpp"
#include "platform/process/child_process.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/quoted_head.hpp"
#include "util/text.hpp"

namespace halcyra::lsp {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr auto kInitTimeout = std::chrono::seconds(8);
constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kStderrTail = 16 * 1024;  // what of a server's error output is logged
constexpr std::size_t kLoggedNameBytes = 256;   // what of a method's or a URI's name is logged
const char* const kExtraPathDirs[] = {"/opt/homebrew/bin",  "/usr/local/bin",  "/usr/bin",
                                      "/bin",               "/opt/homebrew/sbin",
                                      "/usr/local/sbin"};
constexpr const char* kFallbackPath = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin";

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += json::debug_quoted(items[i]);
  }
  return out + "]";
}

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + json::debug_quoted(*text) + ")" : "None";
}

std::string text_member(const Json& object, std::string_view key) {
  const Json* member = object.is_object() ? json::find_member(object, key) : nullptr;
  return member && member->is_string() ? member->get<std::string>() : std::string();
}

// A line about one of the server's messages, within the reader's share of the log; the text
// is made only when it is written.
template <class Text>
void note(ServerReader& reader, app::log::Level level, Text&& text) {
  if (reader.log.admit(reader.plugin_id)) app::log::write(level, text());
}

void report_init(ServerReader& reader, std::optional<std::string> outcome) {
  if (!reader.init_reply) return;
  try {
    reader.init_reply->set_value(std::move(outcome));
  } catch (const std::future_error&) {
  }
  reader.init_reply.reset();
}

// Sends and answers the failure text instead of throwing.
std::optional<std::string> send(SharedStdin& writer, const Json& message) {
  try {
    lsp_write_message(writer, message);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(app::failure_text(e));
  }
}

bool is_init_response(const Json& message) {
  if (!message.is_object() || json::find_member(message, "method")) return false;
  const Json* id = json::find_member(message, "id");
  return id && id->is_number_integer() && id->get<std::int64_t>() == kInitRequestId;
}

void handle_init_response(ServerReader& reader, const Json& message) {
  const Json* error = json::find_member(message, "error");
  if (error && error->is_object()) {
    const Json* text = json::find_member(*error, "message");
    if (text && text->is_string()) {
      // The server's words, as its head: a message of a megabyte is not kept as an error.
      report_init(reader, util::quoted_head(text->get_ref<const std::string&>()));
      reader.initialize_handled = true;
      return;
    }
  }
  Json initialized = Json::object();
  initialized["jsonrpc"] = "2.0";
  initialized["method"] = "initialized";
  initialized["params"] = Json::object();
  if (auto failure = send(*reader.writer, initialized)) {
    app::log::warn("[LSP] send initialized failed for " + reader.plugin_id + ": " + *failure);
    report_init(reader, *failure);
    reader.initialize_handled = true;
    return;
  }
  if (auto failure = send(*reader.writer, configuration_notification()))
    app::log::warn("[LSP] send didChangeConfiguration failed for " + reader.plugin_id + ": " +
                   *failure);
  else
    app::log::info("[LSP] sent didChangeConfiguration for " + reader.plugin_id);
  report_init(reader, std::nullopt);
  reader.initialize_handled = true;
}

Json answer_to(const std::string& method, const Json& id, const ServerReader& reader) {
  if (method == "window/showMessageRequest" || method == "window/workDoneProgress/create" ||
      method == "client/registerCapability" || method == "client/unregisterCapability")
    return make_response(id, nullptr);
  if (method == "workspace/workspaceFolders")
    return make_response(id, workspace_folders(reader.workspace_root));
  return method_not_found_response(id);
}

void forward(ServerReader& reader, const Json& message, const Json& method) {
  const Json* params = json::find_member(message, "params");
  if (method.is_string()) {
    std::string name = method.get<std::string>();
    if (name == "textDocument/publishDiagnostics") {
      std::size_t count = 0;
      std::string uri;
      if (params && params->is_object()) {
        uri = text_member(*params, "uri");
        const Json* diagnostics = json::find_member(*params, "diagnostics");
        if (diagnostics && diagnostics->is_array()) count = diagnostics->size();
      }
      note(reader, app::log::Level::Info, [&] {
        return "[LSP] diagnostics: plugin=" + reader.plugin_id +
               " uri=" + util::quoted_head(uri, kLoggedNameBytes) +
               " count=" + std::to_string(count);
      });
    } else {
      note(reader, app::log::Level::Info, [&] {
        return "[LSP] server message: plugin=" + reader.plugin_id +
               " method=" + util::quoted_head(name, kLoggedNameBytes);
      });
    }
  }
  const Json* id = json::find_member(message, "id");
  Json payload = Json::object();
  payload["pluginId"] = reader.plugin_id;
  payload["method"] = method;
  payload["params"] = params ? *params : Json::object();
  payload["requestId"] = id ? *id : Json(nullptr);
  auto emit = [&] {
    try {
      reader.app.emit("lsp:server-notification", payload);
    } catch (const std::exception&) {
    }
  };
  if (reader.gate)
    reader.gate->pass(emit);
  else
    emit();
}

}  // namespace

void AppGate::close() {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  closed_ = true;
}

void lsp_write_message(SharedStdin& writer, const Json& message) {
  std::string frame = frame_message(message);
  int error = 0;
  {
    auto guard = writer.pipe.lock();
    error = writer.failed;
    if (error == 0) {
      const auto deadline = std::chrono::steady_clock::now() + kLspWriteLimit;
      error = writer.end
                  ? platform::write_to_child_input(guard->get(), frame, *writer.end, deadline)
                  : platform::write_to_child_input(guard->get(), frame,
                                                   platform::ChildInputEnd{-1, -1, deadline});
      writer.failed = error;
    }
  }  // released before a failure is thrown, so a failed write leaves the lock sound
  if (error != 0) throw util::Error("写入 LSP 消息失败: " + util::os_error_text(error));
}

namespace {

// The handling of one message; forward_it false for a message forwarded by its text.
void handle_message(ServerReader& reader, const Json& message, bool forward_it) {
  if (!reader.initialize_handled && is_init_response(message))
    handle_init_response(reader, message);
  if (!message.is_object()) return;
  const Json* method = json::find_member(message, "method");
  const Json* id = json::find_member(message, "id");
  if (method && method->is_string()) {
    std::string name = method->get<std::string>();
    if (name == "workspace/configuration") {
      if (id) {
        const Json* params = json::find_member(message, "params");
        const Json* items = params && params->is_object() ? json::find_member(*params, "items")
                                                          : nullptr;
        Json values = configuration_values(items ? *items : Json::array());
        if (auto failure = send(*reader.writer, make_response(*id, std::move(values))))
          note(reader, app::log::Level::Warn, [&] {
            return "[LSP] respond workspace/configuration failed for " + reader.plugin_id +
                   ": " + *failure;
          });
      }
    } else if (id) {
      if (auto failure = send(*reader.writer, answer_to(name, *id, reader)))
        note(reader, app::log::Level::Warn, [&] {
          return "[LSP] respond server request failed for " + reader.plugin_id +
                 " method=" + util::quoted_head(name, kLoggedNameBytes) + ": " + *failure;
        });
      else
        note(reader, app::log::Level::Info, [&] {
          return "[LSP] responded server request: plugin=" + reader.plugin_id +
                 " method=" + util::quoted_head(name, kLoggedNameBytes);
        });
    }
  }
  if (method && forward_it) forward(reader, message, *method);
}

// A member of an outline read into a tree when its text is at most `most` bytes; none else.
std::optional<Json> small_value(const std::optional<std::string_view>& text, std::size_t most) {
  if (!text || text->size() > most) return std::nullopt;
  try {
    return json::parse(*text);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

// Forwards a message whose params are too large for a tree: the event's text is written from
// the message's own (made compact), so it costs the message's size once more.
void forward_text(ServerReader& reader, const Json& message, const Json& method,
                  std::string_view params) {
  note(reader, app::log::Level::Info, [&] {
    return "[LSP] server message: plugin=" + reader.plugin_id + " method=" +
           (method.is_string() ? method.get<std::string>() : json::dump(method)) + " (" +
           std::to_string(params.size()) + " bytes of params)";
  });
  const Json* id = json::find_member(message, "id");
  std::string payload = "{\"pluginId\":";
  json::write_string(payload, reader.plugin_id);
  payload += ",\"method\":";
  json::dump_to(payload, method);
  payload += ",\"params\":";
  append_compact(payload, params);
  payload += ",\"requestId\":";
  json::dump_to(payload, id ? *id : Json(nullptr));
  payload += '}';
  auto emit = [&] {
    try {
      reader.app.emit_text("lsp:server-notification", std::move(payload));
    } catch (const std::exception&) {
    }
  };
  if (reader.gate)
    reader.gate->pass(emit);
  else
    emit();
}

// A message past kTreeLimit: checked as JSON without a tree, its small members read into one
// for its handling, and forwarded by its text when its params are large.
void handle_large_message(ServerReader& reader, std::string_view body,
                          const MessageOutline& outline) {
  if (!Json::accept(body)) {
    note(reader, app::log::Level::Warn, [&] {
      return "[LSP] parse server message failed for " + reader.plugin_id + ": not JSON (" +
             std::to_string(body.size()) + " bytes)";
    });
    return;
  }
  Json message = Json::object();
  if (auto id = small_value(outline.id, 4096)) message["id"] = std::move(*id);
  std::optional<Json> method = small_value(outline.method, 4096);
  if (method) message["method"] = *method;
  const bool large_params = outline.params && outline.params->size() > kTreeLimit;
  if (auto params = small_value(outline.params, kTreeLimit)) message["params"] = std::move(*params);
  if (auto error = small_value(outline.error, kTreeLimit)) message["error"] = std::move(*error);
  handle_message(reader, message, !large_params);
  if (method && large_params) forward_text(reader, message, *method, *outline.params);
}

}  // namespace

void lsp_handle_server_message(ServerReader& reader, const Json& message) {
  handle_message(reader, message, true);
}

void MessageLog::turn(const std::string& plugin_id) {
  const auto now = std::chrono::steady_clock::now();
  if (now - window_ < std::chrono::seconds(1)) return;
  flush(plugin_id);
  window_ = now;
  lines_ = 0;
  events_ = 0;
  dropped_now_ = 0;
}

std::optional<std::chrono::steady_clock::time_point> MessageLog::pause_until() const {
  if (dropped_now_ < kDroppedBeforePause) return std::nullopt;
  return window_ + std::chrono::seconds(1);
}

bool MessageLog::admit(const std::string& plugin_id) {
  turn(plugin_id);
  if (lines_ < kLinesPerSecond) {
    ++lines_;
    return true;
  }
  ++left_out_;
  return false;
}

bool MessageLog::admit_event(const std::string& plugin_id) {
  turn(plugin_id);
  if (events_ < kEventsPerSecond) {
    ++events_;
    return true;
  }
  ++dropped_;
  ++dropped_now_;
  return false;
}

void MessageLog::flush(const std::string& plugin_id) {
  if (left_out_ > 0)
    app::log::warn("[LSP] server messages: plugin=" + plugin_id + " " +
                   std::to_string(left_out_) + " more log lines left out");
  if (dropped_ > 0)
    app::log::warn("[LSP] server messages: plugin=" + plugin_id + " " +
                   std::to_string(dropped_) + " notifications not forwarded (more than " +
                   std::to_string(kEventsPerSecond) + " a second)");
  left_out_ = 0;
  dropped_ = 0;
}

std::string lsp_missing_length_text() {
  return "LSP 服务器的消息头没有 Content-Length，已断开连接";
}

std::string lsp_refused_message_text(std::optional<std::uint64_t> declared) {
  std::string limit = std::to_string(FrameReader::kMaxBody >> 20) + " MB";
  if (!declared)
    return "LSP 服务器的消息头超过 " + std::to_string(FrameReader::kMaxHeader >> 10) +
           " KB 上限，已断开连接";
  return "LSP 服务器的消息 (" + std::to_string(*declared) + " 字节) 超过 " + limit +
         " 上限，已断开连接";
}

namespace {

// The server sent what ends its connection: the user is told (the plug-in's error, an event),
// a start in progress fails with the text, and the registered server of this watch is ended.
void end_server_for(ServerReader& reader, const std::string& error,
                    const std::shared_ptr<platform::ChildEndWatch>& watch) {
  app::log::warn("[LSP] server connection ended: plugin=" + reader.plugin_id + ": " + error);
  report_init(reader, error);
  std::unique_ptr<LspServerProcess> ended;  // killed and reaped once the locks are released
  auto tell = [&] {
    LspServerRegistry& registry = LspServerRegistry::of(reader.app);
    if (auto errors = registry.errors.try_lock_value()) (**errors)[reader.plugin_id] = error;
    if (auto servers = registry.servers.try_lock_value()) {
      auto found = (*servers)->find(reader.plugin_id);
      if (watch && found != (*servers)->end() && found->second->readers == watch) {
        ended = std::move(found->second);
        (*servers)->erase(found);
      }
    }
    Json params = Json::object();
    params["type"] = 1;  // an error
    params["message"] = error;
    Json payload = Json::object();
    payload["pluginId"] = reader.plugin_id;
    payload["method"] = "window/showMessage";
    payload["params"] = std::move(params);
    payload["requestId"] = nullptr;
    try {
      reader.app.emit("lsp:server-notification", payload);
    } catch (const std::exception&) {
    }
  };
  if (reader.gate)
    reader.gate->pass(tell);
  else
    tell();
  ended.reset();
}

}  // namespace

namespace {

// One body cut from the server's output: a notification past the share of the front end is
// dropped on its outline, unread; a small message is read into a tree, a large one is not.
void handle_body(ServerReader& reader, const std::string& body) {
  std::optional<MessageOutline> outline = outline_message(body);
  if (outline && outline->method && !outline->id && !reader.log.admit_event(reader.plugin_id))
    return;
  if (body.size() > kTreeLimit) {
    if (outline) {
      handle_large_message(reader, body, *outline);
    } else {
      note(reader, app::log::Level::Warn, [&] {
        return "[LSP] parse server message failed for " + reader.plugin_id +
               ": not a message object (" + std::to_string(body.size()) + " bytes)";
      });
    }
    return;
  }
  Json message;
  try {
    message = json::parse(body);
  } catch (const std::exception& e) {
    note(reader, app::log::Level::Warn, [&] {
      return "[LSP] parse server message failed for " + reader.plugin_id + ": " +
             app::failure_text(e);
    });
    return;
  }
  try {
    lsp_handle_server_message(reader, message);
  } catch (const std::exception& e) {  // one bad message never ends the reader
    note(reader, app::log::Level::Warn, [&] {
      return "[LSP] handle server message failed for " + reader.plugin_id + ": " +
             app::failure_text(e);
    });
  }
}

}  // namespace

void lsp_read_server_messages(ServerReader& reader, int stdout_fd,
                              std::shared_ptr<platform::ChildEndWatch> watch) {
  platform::ChildPipeReader pipe(stdout_fd, watch);
  FrameReader frames;
  std::string chunk(kReadChunk, '\0');
  std::string body;
  bool reading = true;
  while (reading) {
    ssize_t n = pipe.read(chunk.data(), chunk.size());
    if (n < 0) {
      app::log::warn("[LSP] stdout read failed for " + reader.plugin_id + ": " +
                     util::os_error_text(static_cast<int>(-n)));
      break;
    }
    if (n == 0) break;
    frames.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    for (;;) {
      FrameReader::Next next = frames.next(body);
      if (next == FrameReader::Next::NeedMore) break;
      if (next == FrameReader::Next::TooLarge || next == FrameReader::Next::NoLength) {
        end_server_for(reader,
                       next == FrameReader::Next::NoLength
                           ? lsp_missing_length_text()
                           : lsp_refused_message_text(frames.refused_length()),
                       watch);
        reading = false;
        break;
      }
      handle_body(reader, body);
      // A large body's room goes with it.
      if (body.capacity() > FrameReader::kKeptRoom) std::string().swap(body);
    }
    // A flood past its share: the server is held back until the second ends.
    if (auto until = reader.log.pause_until()) pipe.pause_until(*until);
  }
  reader.log.flush(reader.plugin_id);
  report_init(reader, std::string("LSP 进程在初始化前退出"));
}

void ServerLastLine::add(std::string_view bytes) {
  constexpr std::size_t kMostKept = 4096;
  std::lock_guard lock(mutex_);
  partial_.append(bytes);
  for (std::size_t end; (end = partial_.find_first_of("\r\n")) != std::string::npos;) {
    std::string_view line = util::trim_unicode(std::string_view(partial_).substr(0, end));
    if (!line.empty()) line_.assign(line);
    partial_.erase(0, end + 1);
  }
  if (partial_.size() > kMostKept) partial_.erase(0, partial_.size() - kMostKept);
}

std::string ServerLastLine::get() const {
  std::lock_guard lock(mutex_);
  std::string_view unfinished = util::trim_unicode(partial_);
  std::string text = util::to_valid_utf8(unfinished.empty() ? line_ : std::string(unfinished));
  return std::string(util::utf8_prefix(text, 500));
}

void lsp_read_server_stderr(const std::string& plugin_id, int stderr_fd,
                            std::shared_ptr<platform::ChildEndWatch> watch,
                            std::shared_ptr<AppGate> gate,
                            std::shared_ptr<ServerLastLine> last_line) {
  platform::ChildPipeReader pipe(stderr_fd, std::move(watch));
  // Only the last kStderrTail bytes are kept: a server may write without end.
  std::string text;
  std::uint64_t dropped = 0;
  char chunk[kReadChunk];
  std::optional<std::string> failure;
  for (;;) {
    ssize_t n = pipe.read(chunk, sizeof chunk);
    if (n < 0) {
      failure = util::os_error_text(static_cast<int>(-n));
      break;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (last_line) last_line->add(std::string_view(chunk, static_cast<std::size_t>(n)));
    if (text.size() > 2 * kStderrTail) {
      std::size_t cut = text.size() - kStderrTail;
      dropped += cut;
      text.erase(0, cut);
    }
  }
  if (text.size() > kStderrTail) {
    dropped += text.size() - kStderrTail;
    text.erase(0, text.size() - kStderrTail);
  }
  // The tail may begin inside a character.
  if (dropped > 0) {
    std::size_t lead = 0;
    while (lead < text.size() && lead < 3 &&
           (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80)
      ++lead;
    text.erase(0, lead);
  }
  if (!failure && !util::is_valid_utf8(text)) {
    failure = "stream did not contain valid UTF-8";
    text.clear();
  }
  auto report = [&] {
    if (failure) app::log::warn("[LSP] stderr read failed for " + plugin_id + ": " + *failure);
    std::string_view trimmed = util::trim_unicode(text);
    if (!trimmed.empty())
      app::log::warn(
          "[LSP] stderr " + plugin_id + ": " +
          (dropped > 0 ? "(" + std::to_string(dropped) + " earlier bytes left out) …" : "") +
          std::string(trimmed));
  };
  if (gate)
    gate->pass(report);
  else
    report();
}

// ---- records and registry ----------------------------------------------------------------

LspServerProcess::LspServerProcess() = default;

void LspServerProcess::terminate() {
  if (process) {
    try {
      if (!process->try_wait()) {
        process->kill_group(SIGKILL);  // the server's whole tree
        process->wait();
      }
    } catch (const std::exception&) {
    }
  }
  // The readers have seen the server's end and read what its pipes held; this ends them too
  // where its end could not be watched.
  if (readers) readers->stop();
}

void LspServerProcess::leave_to_reaper() {
  if (readers) readers->stop();
  if (!process) return;
  try {
    process->kill_and_reap_in_background();
  } catch (const std::system_error&) {
    terminate();  // no reaper thread: waited for here
  }
}

LspServerProcess::~LspServerProcess() { terminate(); }

LspServerRegistry::LspServerRegistry(app::App& app) {
  app.on_shutdown([this] { stop_all(); });
}

LspServerRegistry::~LspServerRegistry() { stop_all(); }

LspServerRegistry& LspServerRegistry::of(app::App& app) {
  return app.state_or_make<LspServerRegistry>(app);
}

void LspServerRegistry::stop_all() {
  gate->close();
  ServerMap stopped;
  if (auto guard = servers.try_lock_value()) stopped.swap(**guard);
  for (auto& [id, record] : stopped) record->leave_to_reaper();
}

std::string lsp_compose_path_env() {
  std::vector<fs::path> dirs;
  if (const char* path = std::getenv("PATH"); path && *path)
    for (std::string_view part : util::split(path, ':')) dirs.emplace_back(part);
  // Entries compare as paths: "/usr/bin/" and "/usr//bin" are "/usr/bin".
  auto same = [](const fs::path& a, const fs::path& b) {
    auto plain = [](const fs::path& p) {
      std::string text = p.lexically_normal().native();
      while (text.size() > 1 && text.ends_with('/')) text.pop_back();
      return text;
    };
    return plain(a) == plain(b);
  };
  for (const char* extra : kExtraPathDirs) {
    bool present = false;
    for (const fs::path& dir : dirs)
      if (same(dir, extra)) present = true;
    if (!present) dirs.emplace_back(extra);
  }
  std::string joined;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (dirs[i].native().find(':') != std::string::npos) return kFallbackPath;
    if (i) joined += ':';
    joined += dirs[i].native();
  }
  return util::to_valid_utf8(joined);
}

std::string lsp_resolve_command(const std::string& command) {
  if (fs::path(command).is_absolute()) return command;
  if (command.find_first_of("/\\") != std::string::npos) return command;
  std::string path = lsp_compose_path_env();
  for (std::string_view dir : util::split(path, ':')) {
    fs::path candidate = fs::path(dir) / command;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return util::to_valid_utf8(candidate.native());
  }
  return command;
}

namespace {

std::optional<Plugin> read_plugin(const std::string& plugin_id) {
  try {
    return db::with_database(
        [&](db::Connection& db) { return find_plugin(db, plugin_id); });
  } catch (const db::SqliteError& e) {
    throw util::Error(e.what());
  }
}

fs::path working_folder(app::App& app, const std::optional<std::string>& root) {
  std::error_code ec;
  if (root && fs::is_directory(*root, ec)) return *root;
  if (!app.paths().data_dir().empty()) return app.paths().data_dir();
  fs::path current = fs::current_path(ec);
  return ec ? fs::path(".") : current;
}

// A server's run folder: "ls" and 8 hex digits.
constexpr const char* kRunPrefix = "ls";

[[noreturn]] void fail_start(const std::string& cause) {
  throw util::Error("启动插件失败: " + cause);
}

}  // namespace

PluginCommandResult plugin_start(app::App& app, const std::string& plugin_id,
                                 const std::optional<std::string>& workspace_root) {
  std::optional<Plugin> plugin = read_plugin(plugin_id);
  if (!plugin)
    return {false, plugin_message(plugin_id, " 未安装"), "PLUGIN_NOT_FOUND", {}, {}};
  std::optional<std::string> root;
  if (workspace_root) {
    std::string_view trimmed = util::trim_unicode(*workspace_root);
    if (!trimmed.empty()) root = std::string(trimmed);
  }
  std::vector<std::string> args = plugin->args.value_or(std::vector<std::string>{});
  app::log::info("[LSP] plugin_start requested: plugin=" + plugin_id + " command=" +
                 plugin->command + " args=" + debug_list(args) +
                 " workspace=" + debug_optional(root));

  LspServerRegistry& registry = LspServerRegistry::of(app);
  std::optional<std::string> query_failure;
  std::unique_ptr<LspServerProcess> replaced;  // ended once the lock is released
  {
    auto guard = registry.servers.lock();
    auto found = guard->find(plugin_id);
    if (found != guard->end()) {
      std::unique_ptr<LspServerProcess> record = std::move(found->second);
      guard->erase(found);
      std::optional<int> exited;
      try {
        exited = record->process->try_wait();
      } catch (const std::system_error& e) {
        query_failure = util::os_error_text(e.code());
      }
      if (!query_failure && !exited) {
        if (record->workspace_root == root) {
          std::optional<std::uint16_t> port = record->port;
          guard->emplace(plugin_id, std::move(record));
          app::log::info("[LSP] plugin already running: plugin=" + plugin_id);
          return {true, plugin_message(plugin_id, " 已在运行"), {}, {}, port};
        }
        app::log::info("[LSP] restarting plugin for workspace change: plugin=" + plugin_id +
                       " old=" + debug_optional(record->workspace_root) +
                       " new=" + debug_optional(root));
      }
      replaced = std::move(record);
    }
  }  // failures are thrown once the lock is released, so they leave it sound
  replaced.reset();  // kills a server still running; its readers end with it
  if (query_failure) throw util::Error(*query_failure);
  // The failure of an earlier server is that server's; one of this server is kept anew.
  if (auto errors = registry.errors.try_lock_value()) (*errors)->erase(plugin_id);

  std::string program = lsp_resolve_command(plugin->command);
  fs::path cwd = working_folder(app, root);
  platform::ChildOptions options;
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = cwd;
  options.env = {{"PATH", lsp_compose_path_env()}};
  options.pipe_stdin = true;
  options.group = platform::ChildOptions::Group::NewGroup;
  app::log::info("[LSP] spawning plugin: plugin=" + plugin_id + " executable=" + program +
                 " cwd=" + util::to_valid_utf8(cwd.native()));

  auto record = std::make_unique<LspServerProcess>();
  try {
    record->run = std::make_unique<platform::ChildRunFolder>(kRunPrefix);
  } catch (const util::FileError& e) {
    fail_start(e.what());
  }
  record->run->give_temporary(options);
  try {
    record->process =
        std::make_unique<platform::ChildProcess>(platform::ChildProcess::spawn(options));
  } catch (const std::system_error& e) {
    fail_start(util::os_error_text(e.code()) + "; command=" + program +
               "; args=" + debug_list(args));
  }
  platform::ChildProcess& child = *record->process;
  if (child.stdin_fd() < 0) fail_start("无法打开 stdin");
  util::UniqueFd stdin_copy(::dup(child.stdin_fd()));
  if (!stdin_copy.valid()) fail_start("无法打开 stdin");
  child.close_stdin();
  auto [out_fd, err_fd] = child.release_output_fds();
  if (out_fd < 0) fail_start("无法打开 stdout");
  if (err_fd < 0) {
    ::close(out_fd);
    fail_start("无法打开 stderr");
  }
  record->workspace_root = root;
  record->readers = platform::ChildEndWatch::of(child.pid());
  record->stdin_writer = std::make_shared<SharedStdin>(std::move(stdin_copy), record->readers);

  InitReply init_reply;
  std::future<std::optional<std::string>> init_outcome = init_reply.get_future();
  auto reader = std::make_shared<ServerReader>(ServerReader{app, plugin_id, record->stdin_writer,
                                                            root, false, std::move(init_reply),
                                                            registry.gate, MessageLog()});
  // Detached: each ends with the server or at the stop, and nothing waits for it.
  try {
    std::thread([reader, out_fd, watch = record->readers] {
      lsp_read_server_messages(*reader, out_fd, watch);
      reader->writer.reset();  // this reader's share of the server's input
    }).detach();
  } catch (const std::system_error& e) {
    ::close(out_fd);
    ::close(err_fd);
    fail_start(util::os_error_text(e.code()));
  }
  auto last_line = std::make_shared<ServerLastLine>();
  try {
    std::thread([plugin_id, err_fd, watch = record->readers, gate = registry.gate, last_line] {
      lsp_read_server_stderr(plugin_id, err_fd, watch, gate, last_line);
    }).detach();
  } catch (const std::system_error& e) {
    ::close(err_fd);
    fail_start(util::os_error_text(e.code()));
  }

  // On any failure below, dropping the record kills the process and stops the readers.
  lsp_write_message(*record->stdin_writer, build_initialize_params(kInitRequestId, root));
  if (init_outcome.wait_for(kInitTimeout) != std::future_status::ready) {
    // What the server said last tells why it never answered (an index it builds, a missing
    // runtime it waits for).
    const std::string said = last_line->get();
    fail_start(said.empty() ? std::string("LSP 初始化超时") : "LSP 初始化超时：" + said);
  }
  std::optional<std::string> failure;
  try {
    failure = init_outcome.get();
  } catch (const std::future_error&) {
    fail_start("LSP 初始化通道断开");
  }
  if (failure) fail_start("LSP 初始化失败: " + *failure);

  app::log::info("[LSP] plugin initialized: plugin=" + plugin_id);
  std::unique_ptr<LspServerProcess> displaced;
  const std::shared_ptr<platform::ChildEndWatch> watch = record->readers;
  {
    auto guard = registry.servers.lock();
    auto& slot = (*guard)[plugin_id];
    displaced = std::move(slot);
    slot = std::move(record);
  }
  displaced.reset();  // another start of the same plug-in finished in between
  // The reader may have ended the server before it was registered: then it goes here.
  std::optional<std::string> ended_by;
  if (auto errors = registry.errors.try_lock_value()) {
    auto found = (*errors)->find(plugin_id);
    if (found != (*errors)->end()) ended_by = found->second;
  }
  if (ended_by) {
    {
      auto guard = registry.servers.lock();
      auto found = guard->find(plugin_id);
      if (found != guard->end() && found->second->readers == watch) {
        record = std::move(found->second);
        guard->erase(found);
      }
    }
    record.reset();
    fail_start(*ended_by);
  }
  return {true, plugin_message(plugin_id, " 已启动"), {}, {}, {}};
}

namespace {

// The plug-in's record taken out of the registry, or none. The caller ends it once the lock is
// released, so no other command waits for a server's end.
std::unique_ptr<LspServerProcess> take_record(app::App& app, const std::string& plugin_id) {
  auto guard = LspServerRegistry::of(app).servers.lock();
  auto found = guard->find(plugin_id);
  if (found == guard->end()) return nullptr;
  std::unique_ptr<LspServerProcess> record = std::move(found->second);
  guard->erase(found);
  return record;
}

}  // namespace

PluginCommandResult plugin_stop(app::App& app, const std::string& plugin_id) {
  std::unique_ptr<LspServerProcess> record = take_record(app, plugin_id);
  if (!record) return {false, plugin_message(plugin_id, " 未在运行"), "NOT_RUNNING", {}, {}};
  record.reset();  // killed and reaped; its readers end with it
  return {true, plugin_message(plugin_id, " 已停止"), {}, {}, {}};
}

void stop_server_of(app::App& app, const std::string& plugin_id) {
  take_record(app, plugin_id).reset();
}

bool plugin_is_running(app::App& app, const std::string& plugin_id) {
  std::unique_ptr<LspServerProcess> exited_record;  // dropped once the lock is released
  std::optional<std::string> failure;
  {
    auto guard = LspServerRegistry::of(app).servers.lock();
    auto found = guard->find(plugin_id);
    if (found == guard->end()) return false;
    std::optional<int> exited;
    try {
      exited = found->second->process->try_wait();
    } catch (const std::system_error& e) {
      failure = util::os_error_text(e.code());
    }
    if (!failure) {
      if (!exited) return true;
      app::log::warn("[LSP] plugin process exited: plugin=" + plugin_id +
                     " status=exit code: " + std::to_string(*exited));
      exited_record = std::move(found->second);
      guard->erase(found);
    }
  }
  if (failure) throw util::Error(*failure);
  return false;
}

std::vector<std::string> running_ids(app::App& app) {
  auto guard = LspServerRegistry::of(app).servers.lock();
  std::vector<std::string> ids;
  for (const auto& [id, record] : *guard) ids.push_back(id);
  return ids;
}

std::map<std::string, std::string> server_errors(app::App& app) {
  return *LspServerRegistry::of(app).errors.lock();
}

std::shared_ptr<SharedStdin> writer_of(app::App& app, const std::string& plugin_id) {
  auto guard = LspServerRegistry::of(app).servers.lock();
  auto found = guard->find(plugin_id);
  if (found == guard->end()) return nullptr;
  return found->second->stdin_writer;
}

}  // namespace halcyra::lsp
