#include "ipc/invoke.hpp"

#include <atomic>
#include <future>

#include "app/app.hpp"
#include "app/errors.hpp"
#include "config/app_context.hpp"

namespace halcyra::ipc {

Reply Reply::reject(std::string_view text) {
  std::string body;
  body.reserve(text.size() + 2);
  json::write_string(body, text);
  return {false, std::move(body)};
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::string command_not_allowed_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

namespace {

// Guards the one-answer rule: whatever path a request takes, its caller hears once.
Responder once(Responder responder) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  return [answered, responder = std::move(responder)](Reply reply) {
    if (!answered->exchange(true)) responder(std::move(reply));
  };
}

}  // namespace

Invoker::Invoker(app::App& app, const CommandTable& table) : app_(app), table_(table) {}

Reply Invoker::run_here(const CommandEntry& entry, const Request& request) {
  try {
    if (!entry.handler) return Reply::reject(unbound_command_text(entry.name));
    Args args(entry.name, request.payload);
    Call call{app_, args, request.window_label};
    json::Json value = entry.handler(call);
    std::string body;
    body.reserve(128);
    json::dump_to(body, value);
    return Reply::resolve(std::move(body));
  } catch (const std::exception& e) {
    return Reply::reject(e.what());
  } catch (...) {
    return Reply::reject("unknown error");
  }
}

bool Invoker::handle(Request& request, Responder& responder) {
  const CommandEntry* entry = table_.find(request.command);
  if (!entry) return false;
  if (entry->mode == CommandMode::Sync) {
    responder(run_here(*entry, request));
    return true;
  }
  // The whole request moves into a detached task; its argument errors arrive from there.
  app_.spawn([this, entry, request = std::move(request), responder = responder]() {
    responder(run_here(*entry, request));
  });
  return true;
}

std::optional<Reply> Invoker::refuse_before_handler(const Request& request) {
  // The access table decides plug-in names and calls from other origins; the application's
  // own commands from its own pages pass unchecked. The bridge's window is its web view too.
  config::CallSite site{.window_label = request.window_label,
                        .webview_label = request.window_label,
                        .remote = request.remote_page};
  switch (config::decide_call(config::app_context().access_table(), request.command, site)) {
    case config::AccessVerdict::Refuse:
      return Reply::reject(command_not_allowed_text(request.command));
    case config::AccessVerdict::Plugin:
      if (const PluginRouter& router = table_.plugin_router()) return router(app_, request);
      return Reply::reject(command_not_found_text(request.command));
    case config::AccessVerdict::Dispatch:
      break;
  }
  return std::nullopt;
}

void Invoker::invoke(Request request, Responder responder) {
  Responder answer = once(std::move(responder));
  if (auto refused = refuse_before_handler(request)) {
    answer(std::move(*refused));
    return;
  }
  const CommandEntry* entry = table_.find(request.command);
  if (!entry) {
    answer(Reply::reject(command_not_found_text(request.command)));
    return;
  }
  if (entry->mode == CommandMode::Async) {
    // Straight to a task: a synchronous command that waits (a pipe, a slow disk) holds the
    // event loop, never the asynchronous commands.
    app_.spawn([this, entry, request = std::move(request), answer] {
      answer(run_here(*entry, request));
    });
    return;
  }
  auto shared = std::make_shared<Request>(std::move(request));
  app_.runtime().loop().post([this, entry, shared, answer] { answer(run_here(*entry, *shared)); });
}

Reply Invoker::invoke_and_wait(Request request) {
  auto promise = std::make_shared<std::promise<Reply>>();
  std::future<Reply> result = promise->get_future();
  Responder answer = once([promise](Reply reply) { promise->set_value(std::move(reply)); });
  if (auto refused = refuse_before_handler(request)) return *refused;
  const CommandEntry* entry = table_.find(request.command);
  if (!entry) return Reply::reject(command_not_found_text(request.command));
  // The caller waits anyway, so its own thread runs the command: an asynchronous one at once,
  // as the task it would be handed to (it never waits for the loop's turn), a synchronous one
  // as a turn of the loop instead of a hand-over.
  if (entry->mode == CommandMode::Async) return run_here(*entry, request);
  bool handled = app_.runtime().loop().run_turn([&] { return handle(request, answer); });
  if (!handled) return Reply::reject(command_not_found_text(request.command));
  return result.get();
}

}  // namespace halcyra::ipc
