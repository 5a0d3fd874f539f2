#include "features/browser_cdp/session.hpp"

#include <algorithm>
#include <new>
#include <thread>

#include "app/out_of_memory.hpp"
#include "features/browser_cdp/pipe.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::browser_cdp {

namespace {


std::string command_text(std::uint64_t id, std::string_view method, json::Json params) {
  json::Json command = json::Json::object();
  command["id"] = id;
  command["method"] = std::string(method);
  command["params"] = std::move(params);
  return json::dump(command);
}

void send_command(CdpChannel& socket, const std::string& text, const CallBounds& bounds,
                  const CdpTexts& texts) {
  try {
    socket.send_text(text, Clock::now() + bounds.limit);
  } catch (const util::Error& e) {
    throw util::Error(std::string(texts.send_failed) + e.what());
  }
}

// A parsed text message, none for binary messages; read failures and the end of the stream
// throw their texts.
std::optional<json::Json> message_of(CdpChannel::Read read, const CdpTexts& texts) {
  switch (read.status) {
    case CdpChannel::Status::kClosed:
      throw util::Error(texts.closed);
    case CdpChannel::Status::kFailed:
      throw util::Error(texts.read_failed + read.data);
    case CdpChannel::Status::kTimedOut:
      return std::nullopt;
    case CdpChannel::Status::kMessage:
      break;
  }
  if (read.parsed) return std::move(read.parsed);
  if (!read.text) return std::nullopt;
  // A message is held within the same bound as one of the pipe's; past it, or when memory runs
  // out, this exchange fails with the bound's text and the back end goes on.
  try {
    json::ParseOptions options;
    options.max_held_bytes = kMaxPipeHeldBytes;
    return json::parse(read.data, options);
  } catch (const json::ParseError& e) {
    if (e.cause().find("too large to hold") != std::string::npos)
      throw util::Error("浏览器消息（" + std::to_string(read.data.size()) + " 字节）读入后超过 " +
                        std::to_string(kMaxPipeHeldBytes >> 20) + " MiB 的上限");
    throw util::Error(std::string(texts.not_json) + e.what());
  } catch (const std::bad_alloc&) {
    throw util::Error("内存不足，无法读入浏览器消息（" + std::to_string(read.data.size()) + " 字节）");
  }
}

// What an error's text quotes of a browser's answer: a short head, cut at a character.
std::string answer_head(const json::Json& answer) {
  constexpr std::size_t kHead = 400;
  std::string text = json::dump(answer);
  if (text.size() <= kHead) return text;
  return std::string(util::utf8_prefix(text, kHead)) + "…";
}

bool is_reply_to(const json::Json& message, std::uint64_t id) {
  auto it = message.find("id");
  return it != message.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == id;
}

json::Json await_reply(CdpChannel& socket, std::uint64_t id, std::string_view method,
                       const CallBounds& bounds, const CdpTexts& texts,
                       const std::function<void(const json::Json&)>& on_event,
                       bool ends_on_dialog = false) {
  Clock::time_point deadline = Clock::now() + bounds.limit;
  for (;;) {
    if (bounds.stop.stop_requested()) throw util::Error(kStoppedText);
    Clock::time_point now = Clock::now();
    if (now >= deadline)
      throw CdpCallTimeout("浏览器操作 " + std::string(method) + " 没有在 " +
                        std::to_string(bounds.limit.count()) + " 毫秒内响应");
    auto read = socket.read(deadline, bounds.stop);
    bool timed_out = read.status == CdpChannel::Status::kTimedOut;
    auto message = message_of(std::move(read), texts);
    if (timed_out || !message || !message->is_object()) continue;
    if (is_reply_to(*message, id)) {
      if (auto error = message->find("error"); error != message->end())
        throw util::Error(cdp_call_error_text(method, *error, texts));
      auto result = message->find("result");
      return result == message->end() ? json::Json() : *result;
    }
    if (message->contains("id")) continue;
    if (on_event) on_event(*message);
    // A page dialog opened by this input (a click whose handler calls alert, confirm or
    // prompt) holds the input's reply back until the dialog is answered, which only a later
    // call can do: the input has been delivered, so the call ends here.
    if (ends_on_dialog) {
      auto event = message->find("method");
      if (event != message->end() && event->is_string() &&
          event->get_ref<const std::string&>() == "Page.javascriptDialogOpening")
        return json::Json();
    }
  }
}

std::string text_at(const json::Json& value, const char* pointer) {
  json::Json::json_pointer p(pointer);
  if (!value.contains(p)) return "";
  const json::Json& found = value.at(p);
  return found.is_string() ? found.get<std::string>() : "";
}

bool is_blob_or_data(const std::string& url) {
  return url.size() >= 5 && (url.rfind("data:", 0) == 0 || url.rfind("blob:", 0) == 0);
}

}  // namespace

std::string cdp_call_error_text(std::string_view method, const json::Json& error,
                                const CdpTexts& texts) {
  return texts.call_failed + std::string(method) + texts.call_failed_after + answer_head(error);
}

void CdpSessionDeleter::operator()(CdpSession* session) const noexcept { delete session; }

CdpSessionPtr CdpSession::connect(std::string base_url, BrowserTab tab,
                                  std::shared_ptr<DevtoolsHttp> http, bool headless,
                                  CallBounds bounds, const CdpTexts& texts) {
  CdpSessionPtr session(new CdpSession());
  try {
    session->socket_ = CdpSocket::open(tab.webSocketDebuggerUrl,
                                       std::min(bounds.limit, std::chrono::milliseconds(30000)));
  } catch (const util::Error& e) {
    throw util::Error(std::string(texts.connect_failed) + e.what());
  }
  session->texts = texts;
  session->base_url = std::move(base_url);
  session->tab_id = std::move(tab.id);
  session->http = std::move(http);
  session->headless = headless;
  session->bounds = std::move(bounds);
  session->call("Page.enable", json::Json::object());
  session->call("Runtime.enable", json::Json::object());
  if (!headless) session_activate_tab(*session);
  return session;
}

CdpSessionPtr CdpSession::attach(std::shared_ptr<CdpPipe> pipe, BrowserTab tab, bool headless,
                                 CallBounds bounds, const CdpTexts& texts) {
  CdpSessionPtr session(new CdpSession());
  json::Json attached;
  try {
    attached = pipe->call("Target.attachToTarget",
                          json::Json{{"targetId", tab.id}, {"flatten", true}}, bounds, texts);
  } catch (const util::Error& e) {
    if (std::string_view(e.what()) == kStoppedText) throw;
    throw util::Error(std::string(texts.connect_failed) + e.what());
  }
  auto id = attached.find("sessionId");
  if (id == attached.end() || !id->is_string())
    throw util::Error(std::string(texts.connect_failed) + json::dump(attached));
  session->socket_ = pipe->channel(id->get<std::string>());
  session->texts = texts;
  session->tab_id = std::move(tab.id);
  session->pipe = std::move(pipe);
  session->headless = headless;
  session->bounds = std::move(bounds);
  session->call("Page.enable", json::Json::object());
  session->call("Runtime.enable", json::Json::object());
  if (!headless) pipe_activate_tab(*session->pipe, session->tab_id, session->bounds);
  return session;
}

std::vector<BrowserTab> session_list_tabs(const CdpSession& link) {
  if (link.pipe) return pipe_list_tabs(*link.pipe, link.bounds, link.texts);
  return cdp_list_tabs(*link.http, link.base_url, link.texts);
}

BrowserTab session_new_tab(const CdpSession& link, const std::string& url) {
  if (!link.pipe) return cdp_new_tab(*link.http, link.base_url, url, link.texts);
  BrowserTab tab;
  tab.id = pipe_new_tab(*link.pipe, url, link.bounds, link.texts);
  tab.url = url;
  return tab;
}

void session_close_tab(const CdpSession& link, const std::string& id) {
  if (link.pipe) return pipe_close_tab(*link.pipe, id, link.bounds);
  cdp_close_tab(*link.http, link.base_url, id);
}

void session_activate_tab(const CdpSession& link) noexcept {
  if (link.pipe) return pipe_activate_tab(*link.pipe, link.tab_id, link.bounds);
  if (link.http) cdp_activate_tab(*link.http, link.base_url, link.tab_id);
}

std::unique_ptr<CdpChannel> open_browser_channel(const CdpSession& link,
                                                 std::chrono::milliseconds limit) {
  if (link.pipe) return link.pipe->channel("");
  json::Json version;
  try {
    auto reply = link.http->request("GET", link.base_url, "/json/version");
    version = json::parse(reply.body);
  } catch (const std::exception& e) {
    throw util::Error(std::string("无法读取浏览器信息：") + app::failure_text(e));
  }
  auto address = version.is_object() ? version.find("webSocketDebuggerUrl") : version.end();
  if (!version.is_object() || address == version.end() || !address->is_string())
    throw util::Error("浏览器没有调试地址");
  try {
    return CdpSocket::open(address->get<std::string>(), limit);
  } catch (const std::exception& e) {
    throw util::Error(std::string("无法连接浏览器：") + app::failure_text(e));
  }
}

CdpSessionPtr session_connect_tab(const CdpSession& link, BrowserTab tab) {
  if (link.pipe) return CdpSession::attach(link.pipe, std::move(tab), link.headless, link.bounds,
                                           link.texts);
  return CdpSession::connect(link.base_url, std::move(tab), link.http, link.headless, link.bounds,
                             link.texts);
}

CdpSessionPtr open_blank_session(const BrowserEndpoint& endpoint, bool headless,
                                 CallBounds bounds, const CdpTexts& texts) {
  if (!endpoint.pipe)
    return CdpSession::connect(endpoint.base_url,
                               cdp_new_tab(*endpoint.http, endpoint.base_url, "about:blank", texts),
                               endpoint.http, headless, std::move(bounds), texts);
  BrowserTab tab;
  tab.id = pipe_new_tab(*endpoint.pipe, "about:blank", bounds, texts);
  try {
    return CdpSession::attach(endpoint.pipe, tab, headless, bounds, texts);
  } catch (...) {
    // A tab nobody can drive is of no use: it goes before the failure is told.
    try {
      pipe_close_tab(*endpoint.pipe, tab.id, bounds);
    } catch (const std::exception&) {
    }
    throw;
  }
}

json::Json CdpSession::call(std::string_view method, json::Json params) {
  std::uint64_t id = ++next_call_id;
  send_command(*socket_, command_text(id, method, std::move(params)), bounds, texts);
  return await_reply(*socket_, id, method, bounds, texts,
                     [this](const json::Json& event) {
                       cdp_network_capture(*this, event);
                       if (kept_events) kept_events->push_back(event);
                       if (on_event) on_event(*this, event);
                     },
                     method.starts_with("Input."));
}

json::Json cdp_evaluation_value(const json::Json& result) {
  if (result.is_object() && result.contains("exceptionDetails")) {
    const json::Json& details = result["exceptionDetails"];
    std::string message = text_at(details, "/exception/description");
    if (message.empty()) {
      bool has_description =
          details.contains(json::Json::json_pointer("/exception/description")) &&
          details.at(json::Json::json_pointer("/exception/description")).is_string();
      if (!has_description) {
        auto text = details.find("text");
        message = text != details.end() && text->is_string() ? text->get<std::string>() : "未知错误";
      }
    }
    throw util::Error("页面脚本执行失败：" + message);
  }
  json::Json::json_pointer value("/result/value");
  if (result.is_object() && result.contains(value)) return result.at(value);
  return json::Json();
}

json::Json CdpSession::evaluate(std::string_view expression) {
  json::Json params = json::Json::object();
  params["expression"] = std::string(expression);
  params["returnByValue"] = true;
  params["awaitPromise"] = true;
  params["userGesture"] = true;
  if (frame_context_id) params["contextId"] = *frame_context_id;
  return cdp_evaluation_value(call("Runtime.evaluate", std::move(params)));
}

void CdpSession::navigate(const std::string& url, std::uint64_t timeout_ms, std::stop_token stop) {
  if (stop.stop_requested()) throw util::Error(kStoppedText);
  frame_context_id.reset();
  if (!(url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0 ||
        url.rfind("file://", 0) == 0))
    throw util::Error("打开网页只接受 http、https 或 file 地址");
  json::Json params = json::Json::object();
  params["url"] = url;
  call("Page.navigate", std::move(params));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  wait_ready_state(stop, timeout_ms);
}

void CdpSession::wait_ready_state(std::stop_token stop, std::uint64_t timeout_ms) {
  std::uint64_t limit = std::clamp<std::uint64_t>(timeout_ms, 1000, 600000);
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit);
  for (;;) {
    if (stop.stop_requested()) throw util::Error(kStoppedText);
    if (Clock::now() >= deadline) throw util::Error("等待页面加载超时");
    json::Json state = evaluate("document.readyState");
    if (state.is_string() && state.get<std::string>() == "complete") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

bool CdpSession::pump(Clock::time_point until,
                      const std::function<void(const json::Json&)>& on_event,
                      std::stop_token stop) {
  auto read = socket_->read(until, stop);
  if (read.status == CdpChannel::Status::kTimedOut) return false;
  std::optional<json::Json> message;
  try {
    message = message_of(std::move(read), texts);
  } catch (const util::Error& e) {
    // Text that is not JSON is skipped here; the socket's own failures end the wait.
    if (std::string_view(e.what()).starts_with(texts.not_json)) return true;
    throw;
  }
  if (!message || !message->is_object() || message->contains("id")) return true;
  cdp_network_capture(*this, *message);
  if (kept_events) kept_events->push_back(*message);
  if (this->on_event) this->on_event(*this, *message);
  if (on_event) on_event(*message);
  return true;
}

void CdpSession::send(std::string_view method, json::Json params) {
  send_command(*socket_, command_text(++next_call_id, method, std::move(params)), bounds, texts);
}

void cdp_network_capture(CdpSession& session, const json::Json& event) {
  NetworkCapture& capture = session.network;
  if (!capture.on || !event.is_object()) return;
  auto method_it = event.find("method");
  if (method_it == event.end() || !method_it->is_string()) return;
  const std::string& method = method_it->get_ref<const std::string&>();
  static const json::Json kNull;
  auto params_it = event.find("params");
  const json::Json& params = params_it == event.end() ? kNull : *params_it;
  if (method == "Network.requestWillBeSent") {
    std::string id = text_at(params, "/requestId");
    std::string url = text_at(params, "/request/url");
    std::string verb = text_at(params, "/request/method");
    if (id.empty() || is_blob_or_data(url)) return;
    capture.requests[id] = {std::move(verb), std::move(url)};
    if (capture.requests.size() > 400) capture.requests.clear();
  } else if (method == "Network.responseReceived") {
    std::string id = text_at(params, "/requestId");
    std::string url = text_at(params, "/response/url");
    if (is_blob_or_data(url) || url.size() > 2000) return;
    std::int64_t status = 0;
    json::Json::json_pointer status_at("/response/status");
    if (params.is_object() && params.contains(status_at)) {
      const json::Json& value = params.at(status_at);
      if (value.is_number_integer() &&
          (value.is_number_unsigned() ? value.get<std::uint64_t>() <= INT64_MAX : true))
        status = value.is_number_unsigned() ? static_cast<std::int64_t>(value.get<std::uint64_t>())
                                            : value.get<std::int64_t>();
    }
    std::string mime = text_at(params, "/response/mimeType");
    auto request = capture.requests.find(id);
    json::Json entry = json::Json::object();
    entry["url"] = url;
    entry["method"] = request == capture.requests.end() ? std::string() : request->second.first;
    entry["status"] = status;
    entry["mimeType"] = mime;
    capture.entries.push_back(std::move(entry));
    if (capture.entries.size() > 200) capture.entries.pop_front();
  }
}

json::Json cdp_browser_call(CdpChannel& socket, std::uint64_t id, std::string_view method,
                            json::Json params, const CallBounds& bounds) {
  send_command(socket, command_text(id, method, std::move(params)), bounds, kCdpTexts);
  return await_reply(socket, id, method, bounds, kCdpTexts, nullptr);
}

namespace {

// A short-lived link to one tab: its WebSocket, or a session of the pipe attached for it.
std::unique_ptr<CdpChannel> open_tab_channel(const CdpSession& link, const BrowserTab& tab,
                                             const CallBounds& bounds) {
  if (!link.pipe)
    return CdpSocket::open(tab.webSocketDebuggerUrl,
                           std::min(bounds.limit, std::chrono::milliseconds(30000)));
  json::Json attached = link.pipe->call(
      "Target.attachToTarget", json::Json{{"targetId", tab.id}, {"flatten", true}}, bounds);
  auto id = attached.find("sessionId");
  if (id == attached.end() || !id->is_string()) throw util::Error(json::dump(attached));
  return link.pipe->channel(id->get<std::string>());
}

}  // namespace

std::vector<json::Json> cdp_eval_all_tabs(const CdpSession& link, const std::string& script,
                                          const CallBounds& bounds) {
  std::vector<BrowserTab> tabs = session_list_tabs(link);
  std::vector<json::Json> values;
  std::vector<std::string> lines;
  for (const BrowserTab& tab : tabs) {
    try {
      std::unique_ptr<CdpChannel> socket;
      try {
        socket = open_tab_channel(link, tab, bounds);
      } catch (const util::Error& e) {
        if (std::string_view(e.what()) == kStoppedText) throw;
        throw util::Error(std::string("无法连接标签页：") + e.what());
      }
      json::Json params = json::Json::object();
      params["expression"] = script;
      params["returnByValue"] = true;
      params["awaitPromise"] = true;
      params["userGesture"] = true;
      json::Json result =
          cdp_browser_call(*socket, 1, "Runtime.evaluate", std::move(params), bounds);
      socket.reset();
      values.push_back(cdp_evaluation_value(result));
    } catch (const util::Error& e) {
      if (std::string_view(e.what()) == kStoppedText) throw;
      lines.push_back(tab.url + "：" + e.what());
    }
  }
  if (values.empty() && !lines.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "；" : "") + lines[i];
    throw util::Error("所有浏览器标签页均无法执行录制脚本：" + joined);
  }
  return values;
}

}  // namespace halcyra::browser_cdp
