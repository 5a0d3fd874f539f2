#include "net/http/http_commands.hpp"

#include "app/app.hpp"
#include "ipc/command_table.hpp"
#include "net/http/multipart.hpp"
#include "net/http/registry.hpp"

namespace halcyra::net::http {

HttpResponseRecord send_request(const HttpRequestOptions& options,
                                const std::function<void(std::function<void()>)>& spawn) {
  const std::string id = next_request_id();
  auto task = std::make_shared<RequestTask>();
  auto& registry = ActiveRequestRegistry::instance();
  registry.register_request(id, options.url, options.method, wall_clock_ms(), task, [&] {
    spawn([id, options, task] {
      HttpResponseRecord record = execute_http_request(id, options, task->abort_flag());
      if (task->aborted()) return;  // the registry took the entry; nobody waits for a record
      task->deliver(std::move(record));
      ActiveRequestRegistry::instance().remove(id);
    });
  });
  if (auto record = task->wait()) return std::move(*record);
  return aborted_record(id);
}

namespace {

json::Json http_send_request(ipc::Call& call) {
  auto options = call.args.get<HttpRequestOptions>("options");
  app::App& app = call.app;
  return to_json(send_request(options, [&app](std::function<void()> work) { app.spawn(std::move(work)); }));
}

json::Json http_send_multipart_form_data(ipc::Call& call) {
  auto options = call.args.get<HttpMultipartFormDataOptions>("options");
  return to_json(send_multipart_form_data(options));
}

json::Json http_get_active_requests(ipc::Call&) {
  auto requests = ActiveRequestRegistry::instance().list();
  json::Json out = json::Json::object();
  out["count"] = std::uint32_t(requests.size());
  out["requests"] = to_json(requests);
  return out;
}

json::Json http_cancel_request(ipc::Call& call) {
  auto id = call.args.get<std::string>("requestId");
  const bool cancelled = ActiveRequestRegistry::instance().cancel(id);
  json::Json out = json::Json::object();
  out["success"] = cancelled;
  out["message"] = cancelled ? "请求已取消" : "请求不存在或已完成";
  return out;
}

json::Json http_cancel_all_requests(ipc::Call&) {
  auto ids = ActiveRequestRegistry::instance().cancel_all();
  json::Json out = json::Json::object();
  out["success"] = true;
  out["cancelledCount"] = std::uint32_t(ids.size());
  out["cancelledRequests"] = ids;
  return out;
}

json::Json http_cleanup_timeout_requests(ipc::Call& call) {
  auto timeout = call.args.get<std::optional<std::uint32_t>>("timeoutMs").value_or(300000);
  auto result = ActiveRequestRegistry::instance().cleanup_timed_out(timeout);
  json::Json out = json::Json::object();
  out["success"] = true;
  out["timeoutCount"] = result.timeoutCount;
  out["cancelledCount"] = std::uint32_t(result.cancelled.size());
  out["cancelledRequests"] = result.cancelled;
  return out;
}

}  // namespace

void register_http_commands(ipc::CommandTable& table) {
  table.bind("http_send_request", http_send_request);
  table.bind("http_send_multipart_form_data", http_send_multipart_form_data);
  table.bind("http_get_active_requests", http_get_active_requests);
  table.bind("http_cancel_request", http_cancel_request);
  table.bind("http_cancel_all_requests", http_cancel_all_requests);
  table.bind("http_cleanup_timeout_requests", http_cleanup_timeout_requests);
}

}  // namespace halcyra::net::http
