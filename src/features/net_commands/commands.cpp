#include "features/net_commands/commands.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/blocking.hpp"
#include "app/envelopes.hpp"
#include "app/out_of_memory.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"
#include "json/record.hpp"
#include "net/http/multipart.hpp"
#include "net/http/registry.hpp"
#include "net/ws/manager.hpp"

namespace halcyra::net_commands {

// The replies of the registry and stream commands.
struct ActiveRequestsReply {
  std::uint32_t count = 0;
  std::vector<net::http::ActiveRequest> requests;
};

struct CancelRequestReply {
  bool success = false;
  std::string message;
};

struct CancelAllReply {
  bool success = true;
  std::uint32_t cancelledCount = 0;
  std::vector<std::string> cancelledRequests;
};

struct CleanupReply {
  bool success = true;
  std::uint32_t timeoutCount = 0;
  std::uint32_t cancelledCount = 0;
  std::vector<std::string> cancelledRequests;
};

struct WsStateReply {
  std::string requestId;
  std::uint32_t state = net::ws::kClosed;
};

// The options of http_send_request, read from an object only: records otherwise also take
// their fields listed in an array, which this command refuses with the reader's text
// ("invalid type: sequence, expected struct HttpRequestOptions").
struct ObjectOptions {
  using described_as = net::http::HttpRequestOptions;
  net::http::HttpRequestOptions value;
};

}  // namespace halcyra::net_commands

template <>
struct halcyra::json::Decoder<halcyra::net_commands::ObjectOptions> {
  static halcyra::net_commands::ObjectOptions decode(const Json& value) {
    if (!value.is_object()) fail_invalid_type(value, "struct HttpRequestOptions");
    return {Decoder<halcyra::net::http::HttpRequestOptions>::decode(value)};
  }
};

HALCYRA_RECORD(halcyra::net_commands::ActiveRequestsReply, "ActiveRequestsReply",
               field("count", &T::count), field("requests", &T::requests));
HALCYRA_RECORD(halcyra::net_commands::CancelRequestReply, "CancelRequestReply",
               field("success", &T::success), field("message", &T::message));
HALCYRA_RECORD(halcyra::net_commands::CancelAllReply, "CancelAllReply",
               field("success", &T::success), field("cancelledCount", &T::cancelledCount),
               field("cancelledRequests", &T::cancelledRequests));
HALCYRA_RECORD(halcyra::net_commands::CleanupReply, "CleanupReply", field("success", &T::success),
               field("timeoutCount", &T::timeoutCount), field("cancelledCount", &T::cancelledCount),
               field("cancelledRequests", &T::cancelledRequests));
HALCYRA_RECORD(halcyra::net_commands::WsStateReply, "WsStateReply",
               field("requestId", &T::requestId), field("state", &T::state));

namespace halcyra::net_commands {
namespace {

using ipc::Call;
using json::Json;

// ---- HTTP ------------------------------------------------------------------------------

Json http_send_request(Call& call, const ObjectOptions& options) {
  // The caller's leaving ends the request (the bridge's watch of its connection).
  std::stop_token gone = ipc::caller_gone(call);
  return net::http::encode_response(net::http::send_request(call.app, options.value, gone));
}

Json http_send_multipart_form_data(Call& call,
                                   const net::http::HttpMultipartFormDataOptions& options) {
  const std::string id = net::http::ActiveRequestRegistry::of(call.app).next_request_id();
  std::stop_token gone = ipc::caller_gone(call);
  return net::http::encode_response(app::run_blocking(
      call.app, [&] { return net::http::send_multipart_form_data(id, options, gone); }));
}

Json http_get_active_requests(Call& call) {
  auto requests = net::http::ActiveRequestRegistry::of(call.app).list();
  const auto count = std::uint32_t(requests.size());
  return json::encode(ActiveRequestsReply{count, std::move(requests)});
}

Json http_cancel_request(Call& call, const std::string& id) {
  const bool cancelled = net::http::ActiveRequestRegistry::of(call.app).cancel(id);
  return json::encode(
      CancelRequestReply{cancelled, cancelled ? "请求已取消" : "请求不存在或已完成"});
}

Json http_cancel_all_requests(Call& call) {
  auto ids = net::http::ActiveRequestRegistry::of(call.app).cancel_all();
  const auto count = std::uint32_t(ids.size());
  return json::encode(CancelAllReply{true, count, std::move(ids)});
}

Json http_cleanup_timeout_requests(Call& call, std::optional<std::uint32_t> timeout_ms) {
  auto timeout = timeout_ms.value_or(300000);
  auto result = net::http::ActiveRequestRegistry::of(call.app).cleanup_timed_out(timeout);
  const auto cancelled = std::uint32_t(result.cancelled.size());
  return json::encode(
      CleanupReply{true, result.timeoutCount, cancelled, std::move(result.cancelled)});
}

// ---- WebSocket -------------------------------------------------------------------------
// Refusals resolve the call inside {success, error} rather than rejecting it.

Json ws_start(Call& call, net::ws::WsStartParams params) {
  app::App& app = call.app;
  // Payloads are strings holding the payload object's JSON text.
  net::ws::EmitFn emit = [&app](const std::string& event, const std::string& payload) {
    app.emit(event, Json(payload));
  };
  try {
    net::ws::WsManager::of(app).start(std::move(params), std::move(emit));
  } catch (const net::ws::StartRefused& e) {
    return app::json_success_error(app::ErrorReply::fail(e.what()));
  }
  return app::json_success_error(app::ErrorReply::ok());
}

Json ws_send(Call& call, const std::string& id, const Json& message) {
  std::string text;
  try {
    text = json::dump(message);
  } catch (const std::exception& e) {
    return app::json_success_error(
        app::ErrorReply::fail(std::string("消息序列化失败: ") + app::failure_text(e)));
  }
  if (!net::ws::WsManager::of(call.app).send(id, std::move(text)))
    return app::json_success_error(app::ErrorReply::fail("WebSocket 连接不可用"));
  return app::json_success_error(app::ErrorReply::ok());
}

Json ws_stop(Call& call, const std::string& id) {
  net::ws::WsManager::of(call.app).stop(id);
  return app::json_success_error(app::ErrorReply::ok());
}

Json ws_stop_all(Call& call) {
  return net::ws::WsManager::of(call.app).stop_all();
}

Json ws_state(Call& call, std::string id) {
  const std::uint32_t state = net::ws::WsManager::of(call.app).state(id);
  return json::encode(WsStateReply{std::move(id), state});
}

Json ws_active_count(Call& call) {
  return net::ws::WsManager::of(call.app).count();
}

Json ws_active_info(Call& call) {
  return json::encode(net::ws::WsManager::of(call.app).info());
}

}  // namespace

void register_net_commands(ipc::CommandTable& table) {
  table.bind("http_send_request", ipc::reads<ObjectOptions>("options"), http_send_request);
  table.bind("http_send_multipart_form_data",
             ipc::reads<net::http::HttpMultipartFormDataOptions>("options"),
             http_send_multipart_form_data);
  table.bind("http_get_active_requests", ipc::reads<>(), http_get_active_requests);
  table.bind("http_cancel_request", ipc::reads<std::string>("requestId"), http_cancel_request);
  table.bind("http_cancel_all_requests", ipc::reads<>(), http_cancel_all_requests);
  table.bind("http_cleanup_timeout_requests", ipc::reads<std::optional<std::uint32_t>>("timeoutMs"),
             http_cleanup_timeout_requests);
  table.bind("ws_start", ipc::reads<net::ws::WsStartParams>("params"), ws_start);
  table.bind("ws_send", ipc::reads<std::string, Json>("requestId", "message"), ws_send);
  table.bind("ws_stop", ipc::reads<std::string>("requestId"), ws_stop);
  table.bind("ws_stop_all", ipc::reads<>(), ws_stop_all);
  table.bind("ws_state", ipc::reads<std::string>("requestId"), ws_state);
  table.bind("ws_active_count", ipc::reads<>(), ws_active_count);
  table.bind("ws_active_info", ipc::reads<>(), ws_active_info);
}

}  // namespace halcyra::net_commands
