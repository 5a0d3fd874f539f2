// The local webhook trigger server: HTTP on 127.0.0.1 at a port from 1024 up, one per app,
// route POST "/rpa/trigger". A request presenting the trigger's token ("authorization:
// Bearer T" or "x-rpa-token: T") fires the body's "workflow_id", or the trigger's own
// workflow, and answers {"ok":true,"workflowId":…}; a wrong token answers 401
// {"ok":false,"error":"令牌错误"}.
//
// The port is bound by the start itself, before it succeeds: a failed bind fails the start
// ("绑定本机端口 N 失败：…") and leaves no server recorded.
// Connections are held by the connection facility (platform/http_server.hpp): a request's head
// within its deadline, the body read only for a request that can fire, kMaxConnections
// requests answered at once, one request per connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/poison_mutex.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::rpa_triggers {

class WebhookServer;

struct WebhookAnswer {
  int status = 200;
  std::string content_type;  // empty: no body
  std::string body;
  bool allow_post = false;  // 405: "allow: POST"
};

// How one request is answered, from its parts (what the route and the body reader refuse
// before the token is examined included). Fires through fire when the token matches.
struct WebhookRequest {
  std::string method;
  std::string target;
  std::optional<std::string> content_type;
  std::optional<std::string> authorization;
  std::optional<std::string> token_header;
  std::string body;
  bool body_too_large = false;
};
WebhookAnswer answer_webhook(const WebhookRequest& request, const std::string& expected_token,
                             const std::string& default_workflow,
                             const std::function<void(const std::string&)>& fire);

class WebhookTriggers {
 public:
  // Requests answered at once (the server's workers).
  static constexpr std::size_t kMaxConnections = 32;
  static constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

  static WebhookTriggers& of(app::App& app);
  ~WebhookTriggers();  // stops every server and joins its threads

  // The workflow id rule, "端口必须在 1024 到 65535", "令牌至少 8 个字符" (trimmed, in UTF-8
  // bytes), "本机 Webhook 已在端口 N 启动，请先停用后再修改" while one is recorded, and
  // "绑定本机端口 N 失败：" + the cause when the port cannot be held.
  std::uint16_t start(app::App& app, const std::string& workflow_id, std::uint16_t port,
                      const std::string& token);
  // Stops the recorded server when it serves this workflow at this port; another record's
  // server is left running and a server that is not running is no failure.
  void stop_for(const std::string& workflow_id, std::uint16_t port);
  // The recorded server's port (none recorded: nothing).
  std::optional<std::uint16_t> running_port();

 private:
  friend class WebhookServer;
  struct Record {
    std::shared_ptr<WebhookServer> server;
    std::uint16_t port = 0;
    std::string workflow_id;
  };
  void server_ended(const WebhookServer* server);
  void reap();

  app::PoisonMutex<Record> record_;
  std::mutex retired_mutex_;
  std::vector<std::shared_ptr<WebhookServer>> retired_;  // stopping, joined later
};

}  // namespace halcyra::rpa_triggers
