#include "features/scrcpy_link/http_api.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>


#include "app/log.hpp"
#include "app/out_of_memory.hpp"
#include "app/runtime.hpp"
#include "features/adb/adb.hpp"
#include "features/scrcpy/devices.hpp"
#include "features/scrcpy_link/console.hpp"
#include "features/scrcpy_link/store.hpp"
#include "features/scrcpy_link/tasks.hpp"
#include "util/compare.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "platform/serve/http_server.hpp"
#include "platform/serve/loopback_listener.hpp"

namespace halcyra::scrcpy_link {

namespace {

constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;
// Requests answered at once (the workers); waiting connections hold none.
constexpr std::size_t kMaxConnections = 128;
// A request's head must be complete this long after its connection began waiting for it.
constexpr std::chrono::seconds kHeadDeadline{10};
// The body of a caller without the token that is read at all.
constexpr std::size_t kUnauthorizedBodyLimit = 64 * 1024;
// An answer not taken this long ends the connection; a task
// run's answer is only written once the run ended, so the wait for it is not bounded here.
constexpr std::chrono::seconds kStallLimit{30};
constexpr std::chrono::seconds kTickPause{30};

struct Answer {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string allow;  // the methods a route serves, on a 405
};

Answer envelope(unsigned status, int code, const std::optional<std::string>& msg,
                const std::optional<json::Json>& data) {
  json::Json value{{"code", code}};
  if (msg) value["msg"] = *msg;
  if (data) value["data"] = *data;
  return Answer{status, json::dump(value), "application/json", ""};
}
Answer failure(unsigned status, const std::string& msg) {
  return envelope(status, -1, msg, std::nullopt);
}
Answer plain(unsigned status, std::string text) {
  return Answer{status, std::move(text), "text/plain; charset=utf-8", ""};
}

json::Json device_entries(app::App& app) {
  json::Json list = json::Json::array();
  for (const auto& d : scrcpy::list_devices(adb::resolve_adb_path(app), adb::AdbServer{})) {
    const int kind = scrcpy::serial_kind(d.serial);
    list.push_back(json::Json{{"id", d.serial},
                              {"type", kind == 2 ? "emulator" : kind == 1 ? "wifi" : "usb"},
                              {"path", nullptr}});
  }
  return list;
}

// What one request is, for its route: decided on the head, before any body is read.
enum class Route { Root, Devices, List, Get, Run, History, None };

Route route_of(std::string_view target) {
  static const std::map<std::string, Route, std::less<>> kRoutes = {
      {"/", Route::Root},
      {"/api/devices", Route::Devices},
      {"/api/task/list", Route::List},
      {"/api/task/get", Route::Get},
      {"/api/task/run", Route::Run},
      {"/api/task/history", Route::History}};
  auto found = kRoutes.find(target.substr(0, target.find('?')));
  return found == kRoutes.end() ? Route::None : found->second;
}

class LinkHttpServer final : public platform::HttpHandler {
 public:
  LinkHttpServer(app::App& app, std::string token, std::uint16_t port, int listener)
      : app_(app), token_(std::move(token)), port_(port),
        http_(*this, [this](std::function<void()> job) { return workers_.submit(std::move(job)); },
              server_options()) {
    http_.adopt(util::UniqueFd(listener));
  }
  ~LinkHttpServer() override { http_.stop(); }

  const std::string& token() const { return token_; }
  std::uint16_t port() const { return port_; }

  void run() { http_.start(); }

  // Stops accepting (the port is closed when this returns) and ends idle connections;
  // requests in progress are answered first.
  void stop() { http_.close(); }

  // At application shutdown: stops, then waits for the requests in progress.
  void stop_and_wait() { http_.stop(); }

 private:
  static platform::HttpServerOptions server_options() {
    platform::HttpServerOptions options;
    options.max_body_bytes = kBodyLimit;
    options.chunked_bodies = true;
    options.limits.first_message = kHeadDeadline;
    options.write_timeout = kStallLimit;
    options.common_headers = {{"Access-Control-Allow-Origin", "*"},
                              {"Access-Control-Allow-Methods", "POST, GET, OPTIONS"},
                              {"Access-Control-Allow-Headers", "Content-Type, Authorization"}};
    return options;
  }

  bool authorized(const platform::HttpRequest& request) const {
    auto found = request.find_header("Authorization");
    if (!found) return check_bearer_token(std::nullopt, token_);
    return check_bearer_token(std::string_view(*found), token_);
  }

  static platform::HttpResponse response_of(Answer answer) {
    platform::HttpResponse response;
    response.status = static_cast<int>(answer.status);
    response.content_type = std::move(answer.content_type);
    if (!answer.allow.empty()) response.headers.emplace_back("Allow", answer.allow);
    response.body = std::move(answer.body);
    return response;
  }

  // A task route's body is read (its texts come before the token's), other routes answer on
  // the head. A body from a caller without the token is read only while it is small: a large
  // one is refused unread, so peers without the token cannot make the server hold much.
  platform::HeadDecision on_head(const platform::HttpRequest& request) override {
    const Route route = route_of(request.target);
    const bool task_route = route == Route::Get || route == Route::Run || route == Route::History;
    if (route == Route::None || route == Route::Root || request.method != "POST")
      return platform::HeadDecision::answer();
    if (task_route && !platform::is_json_content_type(request.header("Content-Type")))
      return platform::HeadDecision::answer();
    if (!authorized(request)) {
      const std::size_t length = request.content_length.value_or(0);
      if (!task_route || length > kUnauthorizedBodyLimit ||
          request.has_header("Transfer-Encoding"))
        return platform::HeadDecision::refuse(response_of(failure(401, "Unauthorized")));
      return platform::HeadDecision::read_body();
    }
    return platform::HeadDecision::read_body_with_token();
  }

  platform::HttpResponse body_too_large(std::size_t) override {
    return response_of(plain(413, "Failed to buffer the request body: length limit exceeded"));
  }

  platform::HttpResponse answer(platform::HttpRequest& request) override {
    return response_of(answer_request(request));
  }

  template <class Work>
  Answer work(Work&& body, bool not_found_is_404 = false) {
    try {
      return envelope(200, 0, std::nullopt, body());
    } catch (const util::Error& e) {
      if (not_found_is_404 && std::string_view(e.what()) == "Task not found")
        return failure(404, e.what());
      return failure(500, e.what());
    } catch (const std::exception& e) {
      return failure(500, app::failure_text(e));
    }
  }

  Answer answer_request(const platform::HttpRequest& request) {
    const Route route = route_of(request.target);
    // The root is a GET route, which HEAD reaches as well; the others are POST routes.
    const std::string allow =
        route == Route::None ? "" : route == Route::Root ? "GET,HEAD" : "POST";
    // A cross-origin preflight, on any path and without the token; a route's names its methods.
    if (request.method == "OPTIONS") return Answer{204, "", "", allow};
    if (route == Route::None)
      return authorized(request) ? failure(404, "Not Found") : failure(401, "Unauthorized");
    const bool served = route == Route::Root ? request.method == "GET" || request.method == "HEAD"
                                             : request.method == "POST";
    if (!served) return Answer{405, "", "", allow};
    if (route == Route::Root)
      return envelope(200, 0, std::string("Ferrowind Android HTTP API"), std::nullopt);
    const bool task_route = route == Route::Get || route == Route::Run || route == Route::History;
    TaskQuery query;
    if (task_route) {
      if (!platform::is_json_content_type(request.header("Content-Type"))) {
        platform::HttpResponse refusal = platform::json_content_type_refusal();
        return Answer{static_cast<unsigned>(refusal.status), std::move(refusal.body),
                      std::move(refusal.content_type), ""};
      }
      json::Json value;
      try {
        value = json::parse(request.body, json::ParseOptions{.keep_duplicates = true});
      } catch (const json::ParseError& e) {
        return plain(400, std::string("Failed to parse the request body as JSON: ") + e.what());
      }
      try {
        query = json::decode<TaskQuery>(value);
      } catch (const std::exception& e) {
        return plain(422,
                     std::string("Failed to deserialize the JSON body into the target type: ") +
                         app::failure_text(e));
      }
    }
    if (!authorized(request)) return failure(401, "Unauthorized");
    if (task_route && !query.id) return failure(400, "Missing task id");
    auto& app = app_;
    switch (route) {
      case Route::Devices:
        return work([&] { return device_entries(app); });
      case Route::List:
        return work([&] { return task_list_text(); });
      case Route::Get:
        return work([&] { return store_get_task(app, *query.id); }, true);
      case Route::History:
        return work([&] { return store_task_history(app, *query.id); });
      case Route::Run:
        return work([&] {
          return python_task_runner(app, *query.id,
                                    query.deviceId ? query.deviceId : query.device_id);
        });
      default:
        return failure(404, "Not Found");
    }
  }

  // The task list as written JSON, made again only when the store changed: the list is what
  // local tools poll.
  json::Json task_list_text() {
    auto snapshot = read_link_store_snapshot(app_);
    std::lock_guard<std::mutex> lock(list_mutex_);
    if (snapshot != list_snapshot_) {
      list_text_ = json::dump(task_summaries(*snapshot));
      list_snapshot_ = std::move(snapshot);
    }
    return json::raw_json(list_text_);
  }

  app::App& app_;
  const std::string token_;
  const std::uint16_t port_;
  std::mutex list_mutex_;
  std::shared_ptr<const Store> list_snapshot_;
  std::string list_text_;
  app::ThreadPool workers_{"device-api", kMaxConnections};
  // Last: it stops (its workers call the routes) before the rest goes.
  platform::HttpServer http_;
};

// The process's one API: the running server, the generation that ends old schedule loops, and
// the loops themselves (joined at the next start and at shutdown).
class LinkHttpService {
 public:
  explicit LinkHttpService(app::App& app) : app_(app) {
    LinkHttpView::of(app).read = [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!running_) return LinkHttpStatus{};
      return LinkHttpStatus{true, running_->port(), running_->token()};
    };
    app.on_shutdown([this] { shutdown(); });
  }
  static LinkHttpService& of(app::App& app) { return app.state_or_make<LinkHttpService>(app); }

  LinkReply start() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closing_) return link_error_reply("应用正在退出。");
      if (running_) return started_reply(running_->port(), running_->token());
    }
    const auto token = make_link_token();
    int listener = -1;
    std::uint16_t port = 0;
    for (int i = 0; i < kLinkHttpPortCount && listener < 0; ++i) {
      port = static_cast<std::uint16_t>(kLinkHttpFirstPort + i);
      listener = open_listener(port);
    }
    if (listener < 0) return link_error_reply("53070 起 60 个端口都被占用。");
    try {
      write_cli_auth(app_, port, token);
    } catch (const util::Error& e) {
      ::close(listener);
      return link_error_reply(e.what());
    }
    auto server = std::make_shared<LinkHttpServer>(app_, token, port, listener);
    server->run();
    std::shared_ptr<LinkHttpServer> replaced;
    std::uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      replaced = std::move(running_);
      running_ = server;
      generation = ++generation_;
      reap_loops();
      auto done = std::make_shared<std::atomic<bool>>(false);
      loops_.push_back({std::thread([this, generation, done] {
                          schedule_loop(generation);
                          done->store(true);
                        }),
                        done});
    }
    if (replaced) retire(replaced);
    return started_reply(port, token);
  }

  LinkReply stop() {
    std::shared_ptr<LinkHttpServer> server;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++generation_;
      server = std::move(running_);
      wake_.notify_all();
    }
    if (server) retire(server);
    try {
      write_cli_auth(app_, 0, "");
    } catch (const std::exception&) {
    }
    return link_ok_reply("接口已停止。");
  }

 private:
  struct Loop {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  static LinkReply started_reply(std::uint16_t port, const std::string& token) {
    LinkReply reply;
    reply.success = true;
    reply.data = json::Json{{"port", port}, {"token", token}};
    return reply;
  }

  static int open_listener(std::uint16_t port) {
    return platform::listen_on_loopback(port, SOMAXCONN);
  }

  // A server taken out of the slot: stopped now, its connections finish on their own.
  void retire(const std::shared_ptr<LinkHttpServer>& server) {
    server->stop();
    std::lock_guard<std::mutex> lock(mutex_);
    retired_.push_back(server);
  }

  void reap_loops() {
    for (auto it = loops_.begin(); it != loops_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = loops_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void schedule_loop(std::uint64_t generation) {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, kTickPause, [&] { return closing_ || generation_ != generation; });
        if (closing_ || generation_ != generation) return;
      }
      try {
        link_task_scheduler_tick(app_);
      } catch (...) {
      }
    }
  }

  void shutdown() {
    std::vector<std::shared_ptr<LinkHttpServer>> servers;
    std::vector<Loop> loops;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
      ++generation_;
      if (running_) servers.push_back(std::move(running_));
      for (auto& s : retired_) servers.push_back(s);
      retired_.clear();
      loops = std::move(loops_);
      wake_.notify_all();
    }
    for (auto& s : servers) s->stop_and_wait();
    for (auto& l : loops) l.thread.join();
  }

  app::App& app_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<LinkHttpServer> running_;
  std::vector<std::shared_ptr<LinkHttpServer>> retired_;
  std::vector<Loop> loops_;
  std::uint64_t generation_ = 0;
  bool closing_ = false;
};

}  // namespace

std::string make_link_token() {
  std::string token;
  for (int i = 0; i < 2; ++i)
    for (char c : util::new_uuid_v4())
      if (c != '-') token += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return token;
}

bool check_bearer_token(const std::optional<std::string_view>& authorization,
                        std::string_view token) {
  if (!authorization) return false;
  for (unsigned char c : *authorization)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization->substr(0, kScheme.size()) != kScheme) return false;
  return util::constant_time_equal(authorization->substr(kScheme.size()), token);
}

void write_cli_auth(app::App& app, std::uint16_t port, const std::string& token) {
  const auto dir = link_data_dir(app);
  try {
    util::replace_file_atomically(dir / "cli-auth.json",
                                  json::dump(json::Json{{"port", port}, {"token", token}}), true);
  } catch (const util::FileError& e) {
    throw util::Error("写入接口凭据失败: " + util::os_error_text(e.error_number()));
  }
}

LinkReply link_http_start(app::App& app) { return LinkHttpService::of(app).start(); }
LinkReply link_http_stop(app::App& app) { return LinkHttpService::of(app).stop(); }

}  // namespace halcyra::scrcpy_link
