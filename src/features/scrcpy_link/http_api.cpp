#include "features/scrcpy_link/http_api.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/log.hpp"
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
#include "platform/loopback_listener.hpp"

namespace halcyra::scrcpy_link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;
constexpr std::size_t kMaxConnections = 128;
// A client that sends nothing (or takes nothing) this long is cut off; a task run's answer is
// only written once the run ended, so the wait for it is not bounded here.
constexpr std::chrono::seconds kStallLimit{30};
constexpr std::chrono::seconds kTickPause{30};

// A socket as Beast's synchronous stream, every wait bounded by the stall limit.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code code;
    auto n = read_some(buffers, code);
    if (code) throw beast::system_error(code);
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& code) {
    code = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      if (!wait(POLLIN, code)) return 0;
      for (;;) {
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
          code = asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        code = beast::error_code(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    beast::error_code code;
    auto n = write_some(buffers, code);
    if (code) throw beast::system_error(code);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& code) {
    code = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (!wait(POLLOUT, code)) return 0;
      for (;;) {
        ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        code = beast::error_code(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }

 private:
  bool wait(short events, beast::error_code& code) {
    pollfd p{fd_, events, 0};
    for (;;) {
      int r = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStallLimit).count()));
      if (r > 0) return true;
      if (r < 0 && errno == EINTR) continue;
      code = r == 0 ? beast::error_code(asio::error::timed_out)
                    : beast::error_code(errno, boost::system::system_category());
      return false;
    }
  }
  int fd_;
};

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
Answer failure(unsigned status, const std::string& msg) { return envelope(status, -1, msg, std::nullopt); }
Answer plain(unsigned status, std::string text) {
  return Answer{status, std::move(text), "text/plain; charset=utf-8", ""};
}

bool json_content_type(std::string_view type) {
  auto semicolon = type.find(';');
  auto mime = util::to_ascii_lower(util::trim_unicode(type.substr(0, semicolon)));
  if (mime == "application/json") return true;
  auto slash = mime.find('/');
  return slash != std::string::npos && mime.size() >= 5 && mime.compare(mime.size() - 5, 5, "+json") == 0 &&
         slash < mime.size() - 5;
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

class LinkHttpServer : public std::enable_shared_from_this<LinkHttpServer> {
 public:
  LinkHttpServer(app::App& app, std::string token, std::uint16_t port, int listener)
      : app_(app), token_(std::move(token)), port_(port), listener_(listener) {}
  ~LinkHttpServer() {
    if (listener_ >= 0) ::close(listener_);
  }

  const std::string& token() const { return token_; }
  std::uint16_t port() const { return port_; }

  void run() {
    auto self = shared_from_this();
    accept_thread_ = std::thread([self] { self->accept_loop(); });
  }

  // Stops accepting (the port is closed when this returns) and ends idle connections;
  // requests in progress are answered first.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      for (auto& [fd, idle] : connections_)
        if (idle) ::shutdown(fd, SHUT_RDWR);
      changed_.notify_all();
    }
    ::shutdown(listener_, SHUT_RDWR);
    if (accept_thread_.joinable()) accept_thread_.join();
    ::close(listener_);
    listener_ = -1;
  }

  // At application shutdown: stops, then waits for every connection, cutting off those that
  // do not end within a second.
  void stop_and_wait() {
    stop();
    std::unique_lock<std::mutex> lock(mutex_);
    if (changed_.wait_for(lock, std::chrono::seconds(1), [&] { return connections_.empty(); })) return;
    for (auto& [fd, idle] : connections_) ::shutdown(fd, SHUT_RDWR);
    changed_.wait(lock, [&] { return connections_.empty(); });
  }

 private:
  void accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || connections_.size() < kMaxConnections; });
        if (stopping_) break;
      }
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::unique_lock<std::mutex> lock(mutex_);
          changed_.wait_for(lock, std::chrono::milliseconds(200));
          continue;
        }
        break;
      }
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &yes, sizeof yes);
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        ::close(fd);
        break;
      }
      connections_[fd] = false;
      try {
        std::thread([self, fd] {
          try {
            self->serve(fd);
          } catch (const std::exception& e) {
            app::log::warn(std::string("接口连接失败: ") + e.what());
          }
          self->closed(fd);
        }).detach();
      } catch (const std::system_error&) {
        connections_.erase(fd);
        ::close(fd);
      }
    }
  }

  void closed(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.erase(fd);
    ::close(fd);
    changed_.notify_all();
  }

  // Between requests a connection is idle: a stop ends it at once.
  bool set_idle(int fd, bool idle) {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_[fd] = idle;
    if (idle && stopping_) return false;
    return true;
  }

  bool authorized(const http::request<http::string_body>& request) const {
    auto found = request.find(http::field::authorization);
    if (found == request.end()) return check_bearer_token(std::nullopt, token_);
    return check_bearer_token(std::string_view(found->value()), token_);
  }

  template <class Work>
  Answer work(Work&& body, bool not_found_is_404 = false) {
    try {
      return envelope(200, 0, std::nullopt, body());
    } catch (const util::Error& e) {
      if (not_found_is_404 && std::string_view(e.what()) == "Task not found") return failure(404, e.what());
      return failure(500, e.what());
    } catch (const std::exception& e) {
      return failure(500, e.what());
    }
  }

  Answer answer(const http::request<http::string_body>& request, const std::string& path,
                const std::optional<std::string>& body_failure, bool body_too_long) {
    if (request.method() == http::verb::options) return Answer{204, "", "", ""};
    enum class Route { Root, Devices, List, Get, Run, History, None } route = Route::None;
    static const std::map<std::string, Route, std::less<>> kRoutes = {
        {"/", Route::Root},           {"/api/devices", Route::Devices}, {"/api/task/list", Route::List},
        {"/api/task/get", Route::Get}, {"/api/task/run", Route::Run},   {"/api/task/history", Route::History}};
    if (auto found = kRoutes.find(path); found != kRoutes.end()) route = found->second;
    if (route == Route::None) return authorized(request) ? failure(404, "Not Found") : failure(401, "Unauthorized");
    // The root is a GET route, which HEAD reaches as well; the others are POST routes.
    const bool served = route == Route::Root
                            ? request.method() == http::verb::get || request.method() == http::verb::head
                            : request.method() == http::verb::post;
    if (!served) return Answer{405, "", "", route == Route::Root ? "GET,HEAD" : "POST"};
    if (route == Route::Root) return envelope(200, 0, std::string("Ferrowind Android HTTP API"), std::nullopt);
    const bool task_route = route == Route::Get || route == Route::Run || route == Route::History;
    TaskQuery query;
    if (task_route) {
      if (!json_content_type(request[http::field::content_type]))
        return plain(415, "Expected request with `Content-Type: application/json`");
      if (body_too_long) return plain(413, "Failed to buffer the request body: length limit exceeded");
      if (body_failure) return plain(400, "Failed to buffer the request body: " + *body_failure);
      json::Json value;
      try {
        value = json::parse(request.body(), json::ParseOptions{.keep_duplicates = true});
      } catch (const json::ParseError& e) {
        return plain(400, std::string("Failed to parse the request body as JSON: ") + e.what());
      }
      try {
        query = json::decode<TaskQuery>(value);
      } catch (const std::exception& e) {
        return plain(422, std::string("Failed to deserialize the JSON body into the target type: ") + e.what());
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
          return python_task_runner(app, *query.id, query.deviceId ? query.deviceId : query.device_id);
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

  void serve(int fd) {
    SocketStream stream(fd);
    beast::flat_buffer buffer;
    for (;;) {
      if (!set_idle(fd, true)) break;
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      beast::error_code code;
      http::read_header(stream, buffer, parser, code);
      if (!set_idle(fd, false) || code) break;
      std::optional<std::string> body_failure;
      bool too_long = false;
      if (!parser.is_done()) {
        http::read(stream, buffer, parser, code);
        if (code == http::error::body_limit)
          too_long = true;
        else if (code)
          body_failure = code.message();
      }
      const auto& request = parser.get();
      std::string target(request.target());
      const std::string path = target.substr(0, target.find('?'));
      Answer reply = answer(request, path, body_failure, too_long);
      http::response<http::string_body> response{static_cast<http::status>(reply.status), request.version()};
      if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
      if (!reply.allow.empty()) response.set(http::field::allow, reply.allow);
      response.set(http::field::access_control_allow_origin, "*");
      response.set(http::field::access_control_allow_methods, "POST, GET, OPTIONS");
      response.set(http::field::access_control_allow_headers, "Content-Type, Authorization");
      const bool head = request.method() == http::verb::head;
      const auto length = reply.body.size();
      if (!head) response.body() = std::move(reply.body);
      bool stopping;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping = stopping_;
      }
      response.keep_alive(request.keep_alive() && parser.is_done() && !stopping);
      response.prepare_payload();
      if (head) response.content_length(length);
      http::write(stream, response, code);
      if (code || !response.keep_alive()) break;
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  app::App& app_;
  const std::string token_;
  const std::uint16_t port_;
  int listener_;
  std::thread accept_thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::map<int, bool> connections_;  // descriptor → idle
  std::mutex list_mutex_;
  std::shared_ptr<const Store> list_snapshot_;
  std::string list_text_;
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

  static int open_listener(std::uint16_t port) { return platform::listen_on_loopback(port, 128); }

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

bool check_bearer_token(const std::optional<std::string_view>& authorization, std::string_view token) {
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
