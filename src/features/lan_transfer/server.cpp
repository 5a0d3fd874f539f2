#include "features/lan_transfer/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>


#include "app/log.hpp"
#include "app/out_of_memory.hpp"
#include "app/runtime.hpp"
#include "features/lan_transfer/received_file.hpp"
#include "features/lan_transfer/sessions.hpp"
#include "features/lan_transfer/store.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/guess_limit.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "platform/serve/http_server.hpp"
#include "platform/serve/listening_socket.hpp"

namespace halcyra::lan_transfer {

namespace {

constexpr std::size_t kJsonBodyLimit = 2097152;
// A registration or a PIN is one small record: anyone on the network may send them unasked,
// so their bodies get a bound of their own far below a file list's.
constexpr std::size_t kSmallJsonBodyLimit = 64 * 1024;
// The JSON bodies all connections hold together: a few hundred peers each sending 2 MiB cost
// what 32 do (the rest are answered 503), not a GiB.
constexpr std::size_t kAllJsonBodiesLimit = std::size_t{64} << 20;
// An upload is written and reported a block at a time: 1 MiB takes a fast sender's bursts whole
// and costs one write and one progress event per MiB.
constexpr std::size_t kBlockSize = 1024 * 1024;
constexpr std::uintmax_t kTextLimit = 1024 * 1024;  // largest received text handed on as text

struct Reply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
};

Reply json_reply(const json::Json& value, unsigned status = 200) {
  return Reply{status, json::dump(value)};
}
Reply message(unsigned status, const std::string& text) {
  return json_reply(json::Json{{"message", text}}, status);
}
Reply success() { return json_reply(json::Json{{"success", true}}); }
Reply plain(unsigned status, const std::string& text) {
  return Reply{status, text, "text/plain; charset=utf-8"};
}

// The query's keys (decoded); a key given twice among those the route reads is refused as
// the query reader of the protocol does.
struct Query {
  std::map<std::string, std::string> values;
  std::optional<std::string> duplicate;
  std::optional<std::string> get(const std::string& key) const {
    auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    return found->second;
  }
};

Query read_query(std::string_view query, std::initializer_list<std::string_view> keys) {
  Query out;
  for (auto& [name, value] : util::parse_query_pairs(query)) {
    if (std::find(keys.begin(), keys.end(), name) == keys.end()) continue;
    if (out.values.count(name) && !out.duplicate) out.duplicate = name;
    out.values[name] = value;
  }
  return out;
}

bool is_text_message(const ReceiveSession& session) {
  if (session.files.size() != 1) return false;
  const auto& file = session.files.begin()->second.file;
  if (file.preview && !util::trim_unicode(*file.preview).empty()) return true;
  std::string type = file.file_type;
  for (auto& c : type) c = char(std::tolower(static_cast<unsigned char>(c)));
  return type == "text" || type.rfind("text/", 0) == 0;
}

// Nothing more is to come in the session: every file arrived or was refused for its size.
bool all_files_done(const ReceiveSession& session) {
  return std::all_of(session.files.begin(), session.files.end(), [](const auto& entry) {
    return entry.second.status == "finished" || entry.second.refused;
  });
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

std::optional<std::filesystem::path> safe_relative_path(std::string_view announced) {
  if (announced.empty() || announced.front() == '/' || announced.front() == '\\')
    return std::nullopt;
  std::filesystem::path out;
  for (auto piece : util::split(announced, '/')) {
    for (auto part : util::split(piece, '\\')) {
      if (part.empty() || part == ".") continue;
      // "..", and drive or stream parts ("C:", "a:b") are never file names of ours.
      if (part == ".." || part.find(':') != std::string_view::npos ||
          part.find('\0') != std::string_view::npos)
        return std::nullopt;
      out /= std::string(part);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool fits_destination(const std::filesystem::path& destination,
                      const std::filesystem::path& relative) {
  long name_max = ::pathconf(destination.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = NAME_MAX;
  for (const auto& part : relative)
    if (part.native().size() > static_cast<std::size_t>(name_max)) return false;
  // The whole path with its terminating NUL, and room for the " (N)" of a free name.
  constexpr std::size_t kFreeNameRoom = 8;
  return destination.native().size() + 1 + relative.native().size() + kFreeNameRoom < PATH_MAX;
}

std::filesystem::path free_file_name(const std::filesystem::path& target) {
  if (!util::path_exists(target)) return target;
  auto stem = target.stem().string();
  auto extension = target.extension().string();
  for (int n = 1;; ++n) {
    auto candidate = target.parent_path() / (stem + " (" + std::to_string(n) + ")" + extension);
    if (!util::path_exists(candidate)) return candidate;
  }
}

// The model this device announces to its peers, as receiver and as sender: the system it runs on.
constexpr const char* kDeviceModel = "Linux";

InfoDto build_info_dto(const LocalTransferSettings& settings) {
  return InfoDto{settings.alias, "2.1", kDeviceModel, "desktop", settings.fingerprint, false};
}

RegisterDto register_dto_from_settings(const LocalTransferSettings& settings) {
  return RegisterDto{settings.alias,       "2.1",         kDeviceModel, "desktop",
                     settings.fingerprint, settings.port, "http",       false};
}

NearbyDevice nearby_device_from_register(const RegisterDto& info, const std::string& ip,
                                         const std::string& method, std::uint16_t fallback_port,
                                         bool fallback_https) {
  NearbyDevice device;
  device.id = info.fingerprint;
  device.alias = info.alias;
  device.ip = ip;
  device.port = info.port.value_or(fallback_port);
  device.platform = info.device_model ? *info.device_model
                    : info.device_type ? *info.device_type
                                       : "desktop";
  device.version = info.version.value_or("1.0");
  device.fingerprint = info.fingerprint;
  device.device_model = info.device_model;
  device.device_type = info.device_type.value_or("desktop");
  device.https = info.protocol ? *info.protocol == "https" : fallback_https;
  device.download = info.download.value_or(false);
  device.discovery_method = method;
  return device;
}

// ---- one request ------------------------------------------------------------------------

namespace {

// Wrong PINs per sender address and over all addresses (ReceiveLimits), so that the four-digit
// PINs cannot be tried through from one address nor from many.
util::GuessLimit pin_limit(const ReceiveLimits& limits) {
  return util::GuessLimit({limits.pin_free_attempts, limits.pin_wait, std::chrono::hours(1)},
                          {limits.pin_free_attempts_all, limits.pin_wait, std::chrono::hours(1)});
}

// A PIN offered (none: none offered) against the receiver's.
std::optional<bool> pin_matches(const std::optional<std::string>& offered,
                                const std::string& pin) {
  if (!offered) return std::nullopt;
  return *offered == pin;
}

Reply too_many_pins() { return message(429, "Too many wrong PINs, try again later"); }

}  // namespace

namespace {

// A request's head and, when it has one, its body as the connection brings it.
class Request {
 public:
  Request(const platform::HttpRequest& head, platform::HttpBodyReader* body)
      : head_(head), body_(body) {}

  const platform::HttpRequest& head() const { return head_; }
  bool body_done() const { return !body_ || done_; }

  // Reads the body block by block into sink; a sink that answers false stops the reading,
  // and so does stop once set (checked after every read). A peer that sends nothing for the
  // stall deadline is cut off. Answers the read failure's text, or none.
  std::optional<std::string> read_body(const std::function<bool(const char*, std::size_t)>& sink,
                                       const std::atomic<bool>* stop = nullptr) {
    if (!body_) {
      // A body the loop read whole before the request came to a worker.
      if (!done_ && !head_.body.empty()) sink(head_.body.data(), head_.body.size());
      done_ = true;
      return std::nullopt;
    }
    std::vector<char> block(kBlockSize);
    while (!done_) {
      // Small reads fill one block before the sink sees it.
      std::size_t filled = 0;
      while (!done_ && filled < block.size()) {
        long n = body_->read(block.data() + filled, block.size() - filled);
        if (n < 0) return body_->failure();
        if (n == 0) done_ = true;
        filled += static_cast<std::size_t>(std::max(n, 0L));
        if (stop && stop->load()) return std::nullopt;
      }
      if (filled > 0 && !sink(block.data(), filled)) return std::nullopt;
      if (stop && stop->load()) return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  const platform::HttpRequest& head_;
  platform::HttpBodyReader* body_;
  bool done_ = false;
};

// Reads a JSON body of record type T with the protocol's refusals; throws the refusal.
template <class T>
T read_json_body(Request& request, std::size_t limit = kJsonBodyLimit) {
  if (!platform::is_json_content_type(request.head().header("Content-Type"))) {
    platform::HttpResponse refusal = platform::json_content_type_refusal();
    throw Reply{static_cast<unsigned>(refusal.status), std::move(refusal.body),
                std::move(refusal.content_type)};
  }
  std::string body;
  bool too_long = false;
  auto failure = request.read_body([&](const char* data, std::size_t n) {
    if (body.size() + n > limit) {
      too_long = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (too_long) throw plain(413, "Failed to buffer the request body: length limit exceeded");
  if (failure) throw plain(400, "Failed to buffer the request body: " + *failure);
  json::Json value;
  try {
    value = json::parse(body, json::ParseOptions{.keep_duplicates = true});
  } catch (const json::ParseError& error) {
    throw plain(400, std::string("Failed to parse the request body as JSON: ") + error.what());
  }
  try {
    // The peer learns which value of its body is at fault: the keys that lead to it.
    return json::decode_naming_keys<T>(value);
  } catch (const std::exception& error) {
    throw plain(422, std::string("Failed to deserialize the JSON body into the target type: ") +
                         app::failure_text(error));
  }
}

Query checked_query(std::string_view query, std::initializer_list<std::string_view> keys) {
  Query out = read_query(query, keys);
  if (out.duplicate)
    throw plain(400,
                "Failed to deserialize query string: duplicate field `" + *out.duplicate + "`");
  return out;
}

}  // namespace

namespace {

// The route a path names ("info", "register", ...) and whether it is a version 2 name.
struct FoundRoute {
  std::string method;
  std::string name;
  bool version_two = false;
};
std::optional<FoundRoute> find_route(std::string_view path);

}  // namespace

// The server's connections, on the connection facility: heads and the JSON routes' bodies on
// its loop, uploads read on a worker (block by block to their file).
struct ReceiveServer::Impl final : platform::HttpHandler {
  Impl(ReceiveServer& s, const ReceiveLimits& limits)
      : server(s),
        pins(pin_limit(limits)),
        workers("lan-receive", std::max<std::size_t>(1, limits.max_connections)),
        http(
            *this, [this](std::function<void()> job) { return workers.submit(std::move(job)); },
            options(limits)) {}

  static platform::HttpServerOptions options(const ReceiveLimits& limits) {
    platform::HttpServerOptions o;
    o.max_body_bytes = kJsonBodyLimit;
    o.body_deadline = limits.body_deadline;
    o.body_time_per_mib = limits.body_time_per_mib;
    o.write_timeout = limits.stall_deadline;
    o.limits.first_message = limits.head_deadline;
    o.max_taken_bodies = std::max<std::size_t>(1, limits.max_connections / 2);
    o.max_all_body_bytes = kAllJsonBodiesLimit;
    return o;
  }

  // A JSON route's body is read on the loop (at most 2 MiB, 64 KiB for a registration or a PIN;
  // a longer one refused on the head), an upload's on a worker; other routes answer without
  // reading a body.
  platform::HeadDecision on_head(const platform::HttpRequest& request) override {
    if (!request.has_body()) return platform::HeadDecision::answer();
    auto question = request.target.find('?');
    auto route = find_route(std::string_view(request.target).substr(0, question));
    if (!route || request.method != route->method) return platform::HeadDecision::answer();
    if (route->name == "upload") return platform::HeadDecision::take();
    if (route->name == "register" || route->name == "pin")
      return platform::HeadDecision::read_body(kSmallJsonBodyLimit);
    if (route->name == "prepare") return platform::HeadDecision::read_body();
    return platform::HeadDecision::answer();
  }
  platform::HttpResponse body_too_large(std::size_t) override {
    return response_of(plain(413, "Failed to buffer the request body: length limit exceeded"),
                       false);
  }
  platform::HttpResponse busy() override {
    return response_of(message(503, "Too many uploads at once, try again later"), true);
  }
  platform::HttpResponse bodies_full() override {
    return response_of(message(503, "Too many requests at once, try again later"), true);
  }
  platform::HttpResponse answer(platform::HttpRequest& request) override {
    Request held(request, nullptr);
    return serve(held);
  }
  platform::HttpResponse take(platform::HttpRequest& request,
                              platform::HttpBodyReader& body) override;

  static platform::HttpResponse response_of(Reply reply, bool close) {
    platform::HttpResponse response;
    response.status = static_cast<int>(reply.status);
    response.content_type = std::move(reply.content_type);
    response.body = std::move(reply.body);
    response.close = close;
    return response;
  }

  platform::HttpResponse serve(Request& request);

  ReceiveServer& server;
  util::GuessLimit pins;
  std::mutex reading_mutex;
  std::set<int> reading;  // sockets of requests whose body a worker reads
  app::ThreadPool workers;
  // Last: it stops (its workers call the routes) before the rest goes.
  platform::HttpServer http;
};

// The handlers of the routes, with what they share.
struct Handlers {
  ReceiveServer& server;
  ReceiveServer::Impl& impl;
  app::App& app;
  LanStores& stores;
  const LocalTransferSettings& settings;
  const std::string& peer_ip;

  Reply info() { return json_reply(json::encode(build_info_dto(settings))); }

  Reply do_register(Request& request) {
    auto body = read_json_body<RegisterDto>(request, kSmallJsonBodyLimit);
    if (body.fingerprint == settings.fingerprint) return message(412, "Self-discovered");
    try {
      stores.devices->upsert(
          nearby_device_from_register(body, peer_ip, "http", settings.port, settings.https));
    } catch (const util::Error&) {
    }
    return info();
  }

  Reply pin(Request& request) {
    auto body = read_json_body<PinRequest>(request, kSmallJsonBodyLimit);
    if (!settings.receive_pin || settings.receive_pin->empty()) return success();
    switch (impl.pins.attempt(peer_ip, pin_matches(body.pin, *settings.receive_pin))) {
      case util::GuessLimit::Verdict::kRight:
        return success();
      case util::GuessLimit::Verdict::kWait:
        return too_many_pins();
      case util::GuessLimit::Verdict::kWrong:
        break;
    }
    return message(401, "Invalid PIN");
  }

  Reply cancel(std::string_view query_text, bool version_two) {
    auto query = checked_query(query_text, {"sessionId"});
    auto session_id = query.get("sessionId");
    auto& sessions = *stores.sessions;
    auto slot = sessions.slot.try_lock_value();
    if (!slot || !**slot) return success();
    // A version 2 peer must name its session, so nobody ends somebody else's transfer.
    if (version_two && !session_id) return message(403, "No permission");
    if (session_id && *session_id != (**slot)->session_id) return message(403, "No permission");
    // A version 1 cancel names no session: only the sender's own address may end it.
    if (!session_id && (**slot)->sender.ip != peer_ip) return message(403, "No permission");
    std::string id = (**slot)->session_id;
    end_session(**slot);
    // A request still waiting for the user's decision ends now, declined.
    sessions.answer(id, false);
    return success();
  }

  Reply prepare_upload(Request& request, std::string_view query_text, bool version_two) {
    auto query = checked_query(query_text, {"pin"});
    auto body = read_json_body<PrepareUploadRequestDto>(request);
    if (body.info.fingerprint == settings.fingerprint) return message(412, "Self-discovered");
    if (body.files.empty()) return message(400, "Request must contain at least one file");
    if (settings.receive_pin && !settings.receive_pin->empty()) {
      std::optional<std::string> offered = query.get("pin");
      if (!offered) {
        std::string header = request.head().find_header("x-localsend-pin").value_or("");
        bool printable = std::all_of(header.begin(), header.end(), [](unsigned char c) {
          return c == '\t' || (c >= 0x20 && c <= 0x7e);
        });
        if (request.head().has_header("x-localsend-pin") && printable) offered = header;
      }
      auto verdict = impl.pins.attempt(peer_ip, pin_matches(offered, *settings.receive_pin));
      if (verdict == util::GuessLimit::Verdict::kWait) return too_many_pins();
      if (verdict == util::GuessLimit::Verdict::kWrong) return message(401, "PIN required");
    }
    // Names that leave the destination folder, or that its file system cannot hold, are
    // refused whole: nothing is written and no session is opened.
    for (const auto& [key, file] : body.files) {
      auto relative = safe_relative_path(file.file_name);
      if (!relative) return message(400, "Invalid file name");
      if (!fits_destination(settings.destination_directory, *relative))
        return message(400, "File name too long");
    }

    ReceiveSession session;
    session.session_id = util::new_uuid_v4();
    session.sender = nearby_device_from_register(body.info, peer_ip, "http", settings.port,
                                                 settings.https);
    session.destination_directory = settings.destination_directory;
    PrepareUploadResponseDto answer;
    for (const auto& [key, file] : body.files) {
      std::string token = util::new_uuid_v4();
      answer.files[file.id] = token;
      std::string path = file.file_name;
      std::replace(path.begin(), path.end(), '\\', '/');
      session.files[file.id] = ReceiveFile{file, token, path, "waiting"};
    }
    bool quick_save = settings.quick_save;
    try {
      quick_save = stores.settings->load(app).quick_save;
    } catch (const util::Error&) {
    }
    quick_save = quick_save && !is_text_message(session);
    session.status = quick_save ? "transferring" : "waiting";
    session.asked = !quick_save;
    answer.session_id = session.session_id;
    IncomingSession view = incoming_view(session);

    auto& sessions = *stores.sessions;
    {
      auto slot = sessions.slot.try_lock_value();
      if (!slot) return message(500, "Session lock failed");
      if (**slot) {
        // A session nobody uploads to any more (its sender went away) makes way.
        const auto& open = ***slot;
        bool abandoned = open.status != "waiting" && open.uploads_running == 0 &&
                         std::chrono::steady_clock::now() - open.last_activity >=
                             server.limits().session_idle;
        if (!abandoned) return message(409, "Blocked by another session");
        end_session(**slot);
      }
      **slot = std::move(session);
    }
    auto answered = [&] {
      // Version 1 senders read the file tokens alone.
      if (!version_two) return json_reply(json::encode(answer.files));
      return json_reply(json::encode(answer));
    };
    if (quick_save) return answered();

    auto decision = std::make_shared<Answer>();
    server.track_decision(decision);
    if (auto pending = sessions.pending.try_lock_value()) (**pending)[answer.session_id] = decision;
    app.emit("local-transfer:incoming", json::encode(view));
    // A sender that gives up while the user decides (its request's connection closed) has
    // withdrawn the transfer: the session ends as a decline ends it, so nothing it announced
    // can be accepted and wait for uploads that never come.
    std::stop_token sender_gone =
        request.head().outlet ? request.head().outlet->peer_gone() : std::stop_token{};
    auto value = decision->wait_for(ReceiveServer::kDecisionTimeout, sender_gone);
    if (sender_gone.stop_requested()) value = std::nullopt;
    return after_decision(value, decision, answer, answered);
  }

  template <class Answered>
  Reply after_decision(std::optional<bool> value, const std::shared_ptr<Answer>& decision,
                       const PrepareUploadResponseDto& answer, Answered& answered) {
    // Looked up again: the wait may have outlived the state it started with.
    auto& sessions = *stores.sessions;
    if (auto pending = sessions.pending.try_lock_value()) {
      auto found = (*pending)->find(answer.session_id);
      if (found != (*pending)->end() && found->second == decision) (*pending)->erase(found);
    }
    if (value && *value) {
      if (auto slot = sessions.slot.try_lock_value())
        if (**slot && (**slot)->session_id == answer.session_id)
          (**slot)->last_activity = std::chrono::steady_clock::now();
      return answered();
    }
    if (auto slot = sessions.slot.try_lock_value())
      if (**slot && (**slot)->session_id == answer.session_id) end_session(**slot);
    return message(403, "File request declined by recipient");
  }

  Reply upload(Request& request, std::string_view query_text, bool& close_after) {
    auto query = checked_query(query_text, {"sessionId", "fileId", "token"});
    auto file_id = query.get("fileId");
    auto token = query.get("token");
    if (!file_id) return message(400, "Missing fileId");
    if (!token) return message(400, "Missing token");
    auto& sessions = *stores.sessions;
    std::string session_id, destination, relative, expected_token, peer_name, file_type;
    std::uint64_t declared = 0;
    std::shared_ptr<std::atomic<bool>> ended;
    {
      auto slot = sessions.slot.try_lock_value();
      if (!slot) return message(500, "Session lock failed");
      if (!**slot) return message(409, "No session");
      auto& session = ***slot;
      if (auto given = query.get("sessionId"); given && *given != session.session_id)
        return message(403, "Invalid session id");
      auto found = session.files.find(*file_id);
      if (found == session.files.end()) return message(403, "Invalid fileId");
      found->second.status = "transferring";
      found->second.refused = false;
      session.status = "transferring";
      ++session.uploads_running;
      session.last_activity = std::chrono::steady_clock::now();
      session_id = session.session_id;
      destination = session.destination_directory;
      relative = found->second.path;
      expected_token = found->second.token;
      peer_name = session.sender.alias;
      declared = found->second.file.size;
      file_type = found->second.file.file_type;
      ended = session.ended;
    }
    // However the upload ends, the session learns it is no longer running.
    struct Running {
      ReceiveSessions& sessions;
      const std::string& id;
      bool running = true;
      void end() {
        if (!std::exchange(running, false)) return;
        if (auto slot = sessions.slot.try_lock_value();
            slot && **slot && (**slot)->session_id == id) {
          --(**slot)->uploads_running;
          (**slot)->last_activity = std::chrono::steady_clock::now();
        }
      }
      ~Running() { end(); }
    } running{sessions, session_id};
    if (*token != expected_token) return message(403, "Invalid token");
    auto safe = safe_relative_path(relative);
    if (!safe) return message(400, "Invalid file name");
    std::optional<ReceivedFile> file;
    std::string record_id = "receive-" + session_id + "-" + *file_id;
    auto& history = *stores.history;
    std::uint64_t received = 0;
    // The upload ended without a file: the temporary file goes, then the record says why.
    auto record_failure = [&](const std::string& why) {
      file.reset();
      running.end();
      TransferRecord record{record_id, "receive", peer_name, relative, "failed",
                            percent_of(received, declared), local_hour_minute(), why,
                            std::nullopt, std::nullopt};
      history.record_update(app, record);
      history.progress_update(app, progress_from_record(record, received, declared));
    };
    // A body refused for its size is not the announced file: the file is given up, and a
    // session with nothing more to come (no other file waiting or on its way) ends with it,
    // so that it does not hold every other sender off with 409. The sender may still send the
    // file again while the session lasts.
    auto refuse_for_size = [&](unsigned status, const char* text) {
      close_after = true;
      record_failure("接收大小与声明大小不一致");
      if (auto slot = sessions.slot.try_lock_value();
          slot && **slot && (**slot)->session_id == session_id) {
        auto& session = ***slot;
        if (auto found = session.files.find(*file_id); found != session.files.end())
          found->second.refused = true;
        if (session.uploads_running == 0 && all_files_done(session)) end_session(**slot);
      }
      return message(status, text);
    };
    // The body must be the file its transfer request announced, and its deadline (which
    // follows the length) the declared size's: a length of its own is refused unread, so no
    // sender holds the session for the time a length it made up would take.
    if (std::uint64_t length = request.head().content_length.value_or(0); length != declared)
      return refuse_for_size(400, length > declared ? "Body larger than declared size"
                                                    : "Body shorter than declared size");
    // The announced file cannot be made here (its folder or the file itself cannot be created,
    // which the same upload again would not mend): unless another upload of the session still
    // runs, the session ends with it, so that it does not hold every other sender off with 409.
    // A write that fails (a full disk) keeps the session: the sender may try again.
    auto end_failed_session = [&] {
      running.end();
      if (auto slot = sessions.slot.try_lock_value();
          slot && **slot && (**slot)->session_id == session_id && (**slot)->uploads_running == 0)
        end_session(**slot);
    };
    try {
      file.emplace(destination, *safe);
    } catch (const util::Error& failure) {
      end_failed_session();
      return message(500, std::string("Create folder failed: ") + failure.what());
    }
    try {
      file->create();
    } catch (const util::Error& failure) {
      file.reset();
      end_failed_session();
      return message(500, std::string("Create file failed: ") + failure.what());
    }
    bool oversize = false;
    std::optional<std::string> write_error;
    auto failure = request.read_body(
        [&](const char* data, std::size_t n) {
          // A sender never gets more than it declared onto our disk.
          if (n > declared - received) {
            oversize = true;
            return false;
          }
          try {
            file->write(data, n);
          } catch (const util::Error& error) {
            write_error = error.what();
            return false;
          }
          received += n;
          history.progress_update(
              app, TransferProgress{record_id, "receive", peer_name, relative, "transferring",
                                    percent_of(received, declared), received, declared,
                                    std::nullopt, std::nullopt, std::nullopt});
          return true;
        },
        ended.get());
    // A body that ends short of what was declared is a failed transfer, never a finished file.
    bool short_body = !write_error && !oversize && !failure && received != declared;
    std::optional<std::filesystem::path> kept;
    if (!write_error && !oversize && !short_body && !failure && !ended->load()) {
      try {
        kept = file->keep();
      } catch (const util::Error& error) {
        write_error = error.what();
      }
    }
    // The stores are looked up again from here: the body may have taken long.
    if (ended->load() && !kept) {
      close_after = true;
      record_failure("已取消");
      return message(409, "Transfer cancelled");
    }
    if (write_error) {
      close_after = true;
      record_failure("保存文件失败: " + *write_error);
      return message(500, "Save file failed: " + *write_error);
    }
    if (oversize) return refuse_for_size(413, "Body larger than declared size");
    if (short_body) return refuse_for_size(400, "Body shorter than declared size");
    if (failure) {
      close_after = true;
      record_failure("接收中断: " + *failure);
      return message(500, "Read body failed: " + *failure);
    }
    std::filesystem::path target = *kept;

    bool complete = false, asked = true;
    if (auto slot = sessions.slot.try_lock_value(); slot && **slot) {
      auto& session = ***slot;
      if (auto found = session.files.find(*file_id); found != session.files.end())
        found->second.status = "finished";
      complete = all_files_done(session);
      if (complete) session.status = "finished";
      asked = session.asked;
    }
    std::optional<std::string> text;
    bool is_text = file_type.rfind("text/", 0) == 0 || ends_with(relative, ".txt") ||
                   ends_with(relative, ".md");
    if (is_text && received <= kTextLimit) {
      try {
        std::string content = util::read_file(target);
        if (util::is_valid_utf8(content)) text = std::move(content);
      } catch (const util::Error&) {
      }
    }
    TransferRecord record{record_id,
                          "receive",
                          peer_name,
                          relative,
                          "finished",
                          100,
                          local_hour_minute(),
                          std::nullopt,
                          util::path_text(target),
                          text};
    history.record_update(app, record);
    history.progress_update(app, progress_from_record(record, received, declared));
    if (!asked && record.text_content) {
      std::string trimmed(util::trim_unicode(*record.text_content));
      if (!trimmed.empty())
        app.emit("local-transfer:received-message",
                 json::encode(ReceivedMessage{record.id, record.peer_name, trimmed}));
    }
    if (complete)
      if (auto slot = sessions.slot.try_lock_value();
          slot && **slot && (**slot)->session_id == session_id)
        end_session(**slot);
    return success();
  }
};

// ---- the server ---------------------------------------------------------------------------

namespace {

const std::map<std::string, std::pair<std::string, std::string>, std::less<>> kRoutes = {
    {"/info", {"GET", "info"}},          {"/register", {"POST", "register"}},
    {"/send-request", {"POST", "prepare"}}, {"/prepare-upload", {"POST", "prepare"}},
    {"/pin", {"POST", "pin"}},           {"/send", {"POST", "upload"}},
    {"/upload", {"POST", "upload"}},     {"/cancel", {"POST", "cancel"}},
    {"/show", {"POST", "show"}}};

std::optional<FoundRoute> find_route(std::string_view path) {
  std::optional<FoundRoute> route;
  for (std::string_view prefix : {"/api/localsend/v1", "/api/localsend/v2"}) {
    if (path.rfind(prefix, 0) != 0) continue;
    auto suffix = path.substr(prefix.size());
    auto found = kRoutes.find(suffix);
    bool v2 = prefix.back() == '2';
    // "/send-request" and "/send" are version 1 names, "/prepare-upload" and "/upload" version 2.
    if (found == kRoutes.end() || (v2 && (suffix == "/send-request" || suffix == "/send")) ||
        (!v2 && (suffix == "/prepare-upload" || suffix == "/upload")))
      continue;
    route = FoundRoute{found->second.first, found->second.second, v2};
  }
  return route;
}

}  // namespace

platform::HttpResponse ReceiveServer::Impl::take(platform::HttpRequest& request,
                                                 platform::HttpBodyReader& body) {
  {
    std::lock_guard<std::mutex> lock(reading_mutex);
    reading.insert(body.fd());
  }
  Request held(request, &body);
  platform::HttpResponse response;
  try {
    response = serve(held);
  } catch (...) {
    std::lock_guard<std::mutex> lock(reading_mutex);
    reading.erase(body.fd());
    throw;
  }
  std::lock_guard<std::mutex> lock(reading_mutex);
  reading.erase(body.fd());
  return response;
}

platform::HttpResponse ReceiveServer::Impl::serve(Request& request) {
  const std::string& target = request.head().target;
  auto question = target.find('?');
  std::string path = target.substr(0, question);
  std::string query = question == std::string::npos ? "" : target.substr(question + 1);
  Handlers handlers{
      server, *this, server.app_, server.stores_, server.settings_, request.head().peer};
  Reply reply{404, "", ""};
  bool close_after = false;
  std::optional<FoundRoute> found = find_route(path);
  std::optional<std::pair<std::string, std::string>> route;
  bool version_two = false;
  if (found) {
    route.emplace(found->method, found->name);
    version_two = found->version_two;
  }
  try {
    if (!route) {
      reply = Reply{404, "", ""};
    } else if (request.head().method != route->first) {
      reply = Reply{405, "", ""};
    } else if (route->second == "info") {
      reply = handlers.info();
    } else if (route->second == "register") {
      reply = handlers.do_register(request);
    } else if (route->second == "prepare") {
      reply = handlers.prepare_upload(request, query, version_two);
    } else if (route->second == "pin") {
      reply = handlers.pin(request);
    } else if (route->second == "upload") {
      reply = handlers.upload(request, query, close_after);
    } else if (route->second == "cancel") {
      reply = handlers.cancel(query, version_two);
    } else {
      reply = success();
    }
  } catch (const Reply& refused) {
    reply = refused;
  } catch (const std::exception& failure) {
    reply = plain(500, app::failure_text(failure));
  }
  // A body left unread cannot be skipped safely: the connection ends after the answer.
  if (!request.body_done()) close_after = true;
  return response_of(std::move(reply), close_after || server.stopping_);
}

ReceiveServer::ReceiveServer(app::App& app, LocalTransferSettings settings, ReceiveLimits limits)
    : app_(app),
      stores_(LanStores::of(app)),
      settings_(std::move(settings)),
      limits_(limits),
      impl_(std::make_unique<Impl>(*this, limits_)) {}

ReceiveServer::~ReceiveServer() {
  stop_now();
}

std::shared_ptr<ReceiveServer> ReceiveServer::start(app::App& app, LocalTransferSettings settings,
                                                    ReceiveLimits limits) {
  std::shared_ptr<ReceiveServer> server(new ReceiveServer(app, std::move(settings), limits));
  // Every IPv4 address: peers on the LAN send here.
  platform::Listening listening = platform::listen_tcp("0.0.0.0", server->settings_.port);
  if (!listening.ok()) util::throw_os_error(listening.error, "启动接收服务失败: ");
  server->port_ = listening.port;
  // Temporary files of uploads a crash cut short, in every sub-folder: none is locked by an
  // upload that runs, so none is anyone's now, whatever its age.
  if (!server->settings_.destination_directory.empty())
    sweep_abandoned_parts(server->settings_.destination_directory, std::chrono::seconds(0));
  try {
    server->impl_->http.adopt(std::move(listening.fd));
    server->impl_->http.start();
  } catch (const std::exception& failure) {
    throw util::Error(std::string("启动接收服务失败: ") + app::failure_text(failure));
  }
  return server;
}

void ReceiveServer::stop() {
  stopping_ = true;
  // The port closes and connections between requests end now; those in a request finish it.
  impl_->http.close();
}

void ReceiveServer::track_decision(const std::shared_ptr<Answer>& answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(decisions_, [](const std::weak_ptr<Answer>& entry) { return entry.expired(); });
  decisions_.push_back(answer);
  if (stopping_now_) answer->send(false);
}

void ReceiveServer::stop_now(std::chrono::milliseconds grace) {
  stop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_now_ = true;
    for (auto& entry : decisions_)
      if (auto answer = entry.lock()) answer->send(false);
  }
  // Refused requests get their answer out; then whatever still reads a body is cut off from
  // its peer, so no worker can wait long, and every one is waited for.
  if (impl_->http.wait_for_workers(grace)) return;
  {
    std::lock_guard<std::mutex> lock(impl_->reading_mutex);
    for (int fd : impl_->reading) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->http.stop();
}

bool ReceiveServer::finished() {
  return !impl_->http.running() && impl_->http.wait_for_workers(std::chrono::milliseconds(0));
}

// ---- the slot -----------------------------------------------------------------------------

ReceiveServerSlot& ReceiveServerSlot::of(app::App& app) {
  bool fresh = !app.has_state<ReceiveServerSlot>();
  ReceiveServerSlot& slot = app.state_or_make<ReceiveServerSlot>();
  if (fresh) app.on_shutdown([&slot] { slot.end_all(std::chrono::milliseconds(0)); });
  return slot;
}

ReceiveServerSlot::~ReceiveServerSlot() { end_all(std::chrono::seconds(1)); }

void ReceiveServerSlot::end_all(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<ReceiveServer>> servers;
  if (auto slot = server_.try_lock_value()) {
    retire(**slot);
    servers = std::move((*slot)->stopped);
  }
  for (auto& server : servers) server->stop_now(grace);
}

void ReceiveServerSlot::retire(Servers& servers) {
  if (servers.running) {
    servers.running->stop();
    servers.stopped.push_back(std::move(servers.running));
  }
  if (servers.receiving) servers.receiving->store(false);
  std::erase_if(servers.stopped, [](const auto& server) { return server->finished(); });
}

void ReceiveServerSlot::start(app::App& app, const LocalTransferSettings& settings,
                              ReceiveLimits limits) {
  stop();
  auto server = ReceiveServer::start(app, settings, limits);
  auto slot = server_.try_lock_value();
  if (!slot) {
    server->stop();
    throw util::Error("写入接收服务状态失败");
  }
  retire(**slot);
  (*slot)->running = std::move(server);
  (*slot)->receiving = LanStores::of(app).receiving;
  (*slot)->receiving->store(true);
}

void ReceiveServerSlot::stop() {
  if (auto slot = server_.try_lock_value()) retire(**slot);
}

bool ReceiveServerSlot::running() {
  auto slot = server_.try_lock_value();
  return slot && (*slot)->running != nullptr;
}

std::uint16_t ReceiveServerSlot::port() {
  auto slot = server_.try_lock_value();
  return slot && (*slot)->running ? (*slot)->running->port() : 0;
}

}  // namespace halcyra::lan_transfer
