#include "features/rpa_triggers/webhook.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include "app/app.hpp"
#include "app/log.hpp"
#include "features/rpa_triggers/schedule.hpp"
#include "features/rpa_triggers/timers.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "platform/loopback_listener.hpp"

namespace halcyra::rpa_triggers {
// A request body: {"workflow_id": "…"} or null, or the same as a one-element array.
struct WebhookBody {
  std::optional<std::string> workflow_id;
};
}  // namespace halcyra::rpa_triggers

HALCYRA_RECORD(halcyra::rpa_triggers::WebhookBody, "Body", field("workflow_id", &T::workflow_id));

namespace halcyra::rpa_triggers {

namespace http = boost::beast::http;
using json::Json;

namespace {

constexpr const char* kUnavailable = "Webhook 状态不可用";
constexpr auto kRequestDeadline = std::chrono::seconds(10);

std::string trim_ascii(std::string_view text) {
  std::size_t a = 0, b = text.size();
  while (a < b && (text[a] == ' ' || text[a] == '\t' || text[a] == '\n' || text[a] == '\r')) ++a;
  while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t' || text[b - 1] == '\n' ||
                   text[b - 1] == '\r'))
    --b;
  return std::string(text.substr(a, b - a));
}

// Visible ASCII and tabs only: a header value of other bytes presents no token.
std::optional<std::string> visible_header(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return value;
}

bool is_json_type(const std::string& content_type) {
  std::string type = util::to_ascii_lower(content_type);
  type = trim_ascii(type.substr(0, type.find(';')));
  auto slash = type.find('/');
  if (slash == std::string::npos || type.substr(0, slash) != "application") return false;
  std::string subtype = type.substr(slash + 1);
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

WebhookAnswer text_answer(int status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body), false};
}

WebhookAnswer json_answer(int status, const Json& value) {
  return {status, "application/json", json::dump(value), false};
}

}  // namespace

WebhookTriggers& WebhookTriggers::of(app::App& app) {
  return app.state_or_make<WebhookTriggers>();
}

WebhookAnswer answer_webhook(const WebhookRequest& request, const std::string& expected_token,
                             const std::string& default_workflow,
                             const std::function<void(const std::string&)>& fire) {
  std::string path = request.target.substr(0, request.target.find('?'));
  if (path != "/rpa/trigger") return {404, "", "", false};
  if (request.method != "POST") return {405, "", "", true};
  if (!request.content_type || !is_json_type(*request.content_type))
    return text_answer(415, "Expected request with `Content-Type: application/json`");
  if (request.body_too_large)
    return text_answer(413, "Failed to buffer the request body: length limit exceeded");
  Json body;
  try {
    json::ParseOptions options;
    options.keep_duplicates = true;
    body = json::parse(request.body, options);
  } catch (const json::ParseError& e) {
    return text_answer(400, std::string("Failed to parse the request body as JSON: ") + e.what());
  }
  std::optional<std::string> wanted;
  try {
    wanted = json::decode<WebhookBody>(body).workflow_id;
  } catch (const json::DecodeError& e) {
    return text_answer(422, std::string("Failed to deserialize the JSON body into the target type: ") +
                                e.what());
  }

  std::string token;
  bool from_bearer = false;
  if (auto auth = visible_header(request.authorization)) {
    std::string trimmed = trim_ascii(*auth);
    if (trimmed.size() >= 7 && trimmed.starts_with("Bearer ")) {
      token = trimmed.substr(7);
      from_bearer = true;
    }
  }
  if (!from_bearer) token = visible_header(request.token_header).value_or("");
  token = std::string(util::trim_unicode(token));
  if (token != expected_token) {
    Json refused = Json::object();
    refused["ok"] = false;
    refused["error"] = "令牌错误";
    return json_answer(401, refused);
  }
  std::string workflow = default_workflow;
  if (wanted && !util::trim_unicode(*wanted).empty()) workflow = *wanted;
  fire(workflow);
  Json fired = Json::object();
  fired["ok"] = true;
  fired["workflowId"] = workflow;
  return json_answer(200, fired);
}

// One running server: the listening thread and its connection threads.
class WebhookServer {
 public:
  WebhookServer(app::App& app, WebhookTriggers& owner, std::uint16_t port, std::string token,
                std::string workflow)
      : app_(app), owner_(owner), port_(port), token_(std::move(token)),
        workflow_(std::move(workflow)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~WebhookServer() { join(); }

  void launch() { thread_ = std::thread([this] { run(); }); }

  void stop() {
    stopping_ = true;
    std::uint64_t one = 1;
    if (wake_.valid()) [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }

  void join() {
    stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void run() {
    std::string failure = serve();
    if (!failure.empty()) app::log::error("RPA webhook 退出：" + failure);
    owner_.server_ended(this);
  }

  // The exit message, empty when stopped.
  std::string serve() {
    util::UniqueFd listener(platform::listen_on_loopback(port_, 64));
    if (!listener.valid())
      return "绑定本机端口 " + std::to_string(port_) + " 失败：" + util::os_error_text(errno);
    std::string failure;
    while (!stopping_) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        failure = "Webhook 服务失败：" + util::os_error_text(errno);
        break;
      }
      if (stopping_ || (fds[1].revents & POLLIN)) break;
      if (!(fds[0].revents & POLLIN)) continue;
      int connection = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;  // the peer went away before we took it
      util::UniqueFd owned(connection);
      std::unique_lock lock(mutex_);
      // Threads of connections that ended are joined here, so none piles up.
      for (auto& done : finished_) done.join();
      finished_.clear();
      if (open_ >= WebhookTriggers::kMaxConnections) continue;  // closed unanswered
      ++open_;
      const std::uint64_t id = ++next_worker_;
      workers_.emplace(id, std::thread([this, id, fd = owned.release()] {
        util::UniqueFd socket(fd);
        handle(socket.get());
        std::lock_guard done(mutex_);
        --open_;
        auto self = workers_.find(id);
        if (self != workers_.end()) {
          finished_.push_back(std::move(self->second));
          workers_.erase(self);
        }
        ended_.notify_all();
      }));
    }
    listener.reset();
    // Requests in progress complete (each is bounded by its deadline).
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return open_ == 0; });
    for (auto& done : finished_) done.join();
    finished_.clear();
    return failure;
  }

  void handle(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kRequestDeadline;
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(WebhookTriggers::kBodyLimit);
    parser.eager(true);
    std::string pending;
    WebhookRequest request;
    bool header_seen = false;
    bool complete = false;
    // After each piece the parser took: the head once it is complete (what the route and
    // the content type refuse needs no body), then the whole request.
    auto look = [&]() {
      if (!header_seen && parser.is_header_done()) {
        header_seen = true;
        const auto& head = parser.get();
        request.method = std::string(head.method_string());
        request.target = std::string(head.target());
        auto value = [&](auto field) -> std::optional<std::string> {
          auto it = head.find(field);
          if (it == head.end()) return std::nullopt;
          return std::string(it->value());
        };
        request.content_type = value(http::field::content_type);
        request.authorization = value(http::field::authorization);
        request.token_header = value("x-rpa-token");
        std::string path = request.target.substr(0, request.target.find('?'));
        if (path != "/rpa/trigger" || request.method != "POST" || !request.content_type ||
            !is_json_type(*request.content_type))
          complete = true;
      }
      if (!complete && parser.is_done()) {
        request.body = parser.get().body();
        complete = true;
      }
    };
    char chunk[8192];
    while (!complete) {
      while (!pending.empty() && !complete) {
        boost::system::error_code error;
        std::size_t used = parser.put(boost::asio::buffer(pending), error);
        pending.erase(0, used);
        if (error == http::error::body_limit) {
          request.body_too_large = true;
          complete = header_seen;
          if (!complete) return;
          break;
        }
        if (error && error != http::error::need_more) return;  // not HTTP: closed unanswered
        look();
        if (error == http::error::need_more || used == 0) break;
      }
      if (complete) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (!header_seen) return;
        boost::system::error_code error;
        parser.put_eof(error);
        if (error) return;
        look();
        if (!complete) return;
        break;
      }
      pending.append(chunk, static_cast<std::size_t>(n));
    }
    WebhookAnswer answer = answer_webhook(request, token_, workflow_,
                                          [this](const std::string& id) { fire_trigger(app_, id); });
    write_answer(fd, answer, deadline);
  }

  static void write_answer(int fd, const WebhookAnswer& answer,
                           std::chrono::steady_clock::time_point deadline) {
    http::response<http::string_body> response;
    response.result(static_cast<unsigned>(answer.status));
    response.version(11);
    response.keep_alive(false);
    if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
    if (answer.allow_post) response.set(http::field::allow, "POST");
    response.body() = answer.body;
    response.prepare_payload();
    std::ostringstream text;
    text << response;
    std::string bytes = text.str();
    std::string_view rest = bytes;
    while (!rest.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline + std::chrono::seconds(5) - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
  }

  app::App& app_;
  WebhookTriggers& owner_;
  std::uint16_t port_;
  std::string token_;
  std::string workflow_;
  util::UniqueFd wake_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t open_ = 0;
  std::map<std::uint64_t, std::thread> workers_;  // running connections
  std::vector<std::thread> finished_;              // ended, to be joined
  std::uint64_t next_worker_ = 0;
};

WebhookTriggers::~WebhookTriggers() {
  std::shared_ptr<WebhookServer> current;
  if (auto record = record_.try_lock_value()) current = (*record)->server;
  if (current) current->join();
  std::vector<std::shared_ptr<WebhookServer>> retired;
  {
    std::lock_guard lock(retired_mutex_);
    retired.swap(retired_);
  }
  for (auto& server : retired) server->join();
}

std::uint16_t WebhookTriggers::start(app::App& app, const std::string& workflow_id,
                                     std::uint16_t port, const std::string& token) {
  check_workflow_id(workflow_id);
  if (port < 1024) throw util::Error("端口必须在 1024 到 65535");
  std::string trimmed(util::trim_unicode(token));
  if (trimmed.size() < 8) throw util::Error("令牌至少 8 个字符");
  reap();
  std::optional<std::uint16_t> running;
  {
    auto record = record_.lock_or_reject(kUnavailable);
    if (record->server) {
      running = record->port;
    } else {
      auto server = std::make_shared<WebhookServer>(app, *this, port, trimmed, workflow_id);
      record->server = server;
      record->port = port;
      record->workflow_id = workflow_id;
      server->launch();
    }
  }
  // Thrown with the lock released: a failure inside it would leave the record unusable.
  if (running)
    throw util::Error("本机 Webhook 已在端口 " + std::to_string(*running) +
                      " 启动，请先停用后再修改");
  return port;
}

void WebhookTriggers::stop_for(const std::string& workflow_id, std::uint16_t port) {
  std::shared_ptr<WebhookServer> stopped;
  {
    auto record = record_.lock_or_reject(kUnavailable);
    if (!record->server || record->port != port || record->workflow_id != workflow_id) return;
    stopped = std::move(record->server);
    *record = Record{};
  }
  stopped->stop();
  std::lock_guard lock(retired_mutex_);
  retired_.push_back(std::move(stopped));
}

std::optional<std::uint16_t> WebhookTriggers::running_port() {
  auto record = record_.lock_or_reject(kUnavailable);
  if (!record->server) return std::nullopt;
  return record->port;
}

void WebhookTriggers::server_ended(const WebhookServer* server) {
  // Only the record of this server is cleared: a newer one may have been started meanwhile.
  std::shared_ptr<WebhookServer> ended;
  if (auto record = record_.try_lock_value()) {
    if ((*record)->server.get() == server) {
      ended = std::move((*record)->server);
      **record = Record{};
    }
  }
  if (ended) {
    std::lock_guard lock(retired_mutex_);
    retired_.push_back(std::move(ended));
  }
}

// Joins the servers that have ended or are ending; their threads are bounded by deadlines.
void WebhookTriggers::reap() {
  std::vector<std::shared_ptr<WebhookServer>> retired;
  {
    std::lock_guard lock(retired_mutex_);
    retired.swap(retired_);
  }
  for (auto& server : retired) server->join();
}

}  // namespace halcyra::rpa_triggers
