#include "net/ws/ws_commands.hpp"

#include "app/app.hpp"
#include "ipc/command_table.hpp"
#include "net/ws/manager.hpp"

namespace halcyra::net::ws {
namespace {

// The {success, error} reply: a refusal resolves the call rather than rejecting it.
json::Json reply(const std::optional<std::string>& error) {
  json::Json out = json::Json::object();
  out["success"] = !error.has_value();
  out["error"] = error ? json::Json(*error) : json::Json(nullptr);
  return out;
}

json::Json ws_start(ipc::Call& call) {
  auto params = call.args.get<WsStartParams>("params");
  app::App* app = &call.app;
  // Payloads are strings holding the payload object's JSON text.
  EmitFn emit = [app](const std::string& event, const std::string& payload) { app->emit(event, json::Json(payload)); };
  return reply(WsManager::instance().start(std::move(params), std::move(emit)));
}

json::Json ws_send(ipc::Call& call) {
  auto id = call.args.get<std::string>("requestId");
  auto message = call.args.get<json::Json>("message");
  std::string text;
  try {
    text = json::dump(message);
  } catch (const std::exception& e) {
    return reply(std::string("消息序列化失败: ") + e.what());
  }
  if (!WsManager::instance().send(id, std::move(text))) return reply(std::string("WebSocket 连接不可用"));
  return reply(std::nullopt);
}

json::Json ws_stop(ipc::Call& call) {
  auto id = call.args.get<std::string>("requestId");
  WsManager::instance().stop(id);
  return reply(std::nullopt);
}

json::Json ws_stop_all(ipc::Call&) { return WsManager::instance().stop_all(); }

json::Json ws_state(ipc::Call& call) {
  auto id = call.args.get<std::string>("requestId");
  json::Json out = json::Json::object();
  out["requestId"] = id;
  out["state"] = WsManager::instance().state(id);
  return out;
}

json::Json ws_active_count(ipc::Call&) { return WsManager::instance().count(); }

json::Json ws_active_info(ipc::Call&) { return WsManager::instance().info(); }

}  // namespace

void register_ws_commands(ipc::CommandTable& table) {
  table.bind("ws_start", ws_start);
  table.bind("ws_send", ws_send);
  table.bind("ws_stop", ws_stop);
  table.bind("ws_stop_all", ws_stop_all);
  table.bind("ws_state", ws_state);
  table.bind("ws_active_count", ws_active_count);
  table.bind("ws_active_info", ws_active_info);
}

}  // namespace halcyra::net::ws
