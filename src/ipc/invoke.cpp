#include "ipc/invoke.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/blocking.hpp"
#include "app/errors.hpp"
#include "app/out_of_memory.hpp"
#include "config/app_context.hpp"

namespace halcyra::ipc {

namespace {

constexpr std::size_t kLongValue = 512;        // a value longer is cited short
constexpr std::size_t kCitedBytes = 300;       // what is kept of it
constexpr std::size_t kLongRejection = 65536;  // a text longer is cut whatever it holds
constexpr std::size_t kLongValuesLookedFor = 16;

// The first kCitedBytes of text, not cutting a character, then "…" and the length.
std::string cited(std::string_view text) {
  std::size_t keep = std::min(kCitedBytes, text.size());
  while (keep > 0 && keep < text.size() && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
    --keep;
  return std::string(text.substr(0, keep)) + "… (" + std::to_string(text.size()) + " bytes)";
}

// The strings of value longer than kLongValue, at most kLongValuesLookedFor of them.
void long_strings(const json::Json& value, std::vector<const std::string*>& out, int depth) {
  if (out.size() >= kLongValuesLookedFor || depth > 64) return;
  if (value.is_string()) {
    if (value.get_ref<const std::string&>().size() > kLongValue)
      out.push_back(&value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (const json::Json& element : value) long_strings(element, out, depth + 1);
  } else if (value.is_object()) {
    for (const auto& [k, v] : value.get_ref<const json::Json::object_t&>())
      long_strings(v, out, depth + 1);
  }
}

}  // namespace

std::string cited_rejection_text(std::string_view text, const Payload* given) {
  std::string out(text);
  if (out.size() > kLongValue && given) {
    std::vector<const std::string*> values;
    if (given->is_bytes) {
      if (given->bytes.size() > kLongValue) values.push_back(&given->bytes);
    } else {
      long_strings(given->value, values, 0);
    }
    // Longest first, so a value holding another is cited as itself.
    std::sort(values.begin(), values.end(),
              [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
    for (const std::string* value : values) {
      if (value->size() > out.size()) continue;
      const std::string short_form = cited(*value);
      std::string next;
      std::size_t from = 0;
      for (std::size_t at = out.find(*value); at != std::string::npos;
           at = out.find(*value, from)) {
        next.append(out, from, at - from);
        next += short_form;
        from = at + value->size();
      }
      if (from == 0) continue;
      next.append(out, from, std::string::npos);
      out = std::move(next);
    }
  }
  if (out.size() > kLongRejection) out = cited(out);
  return out;
}

namespace {

// A refusal answered inside a command's own envelope ({"success":false,"error":TEXT}) is a
// rejection all the same: its text is cited as Reply::reject cites one.
void cite_envelope_refusal(json::Json& value, const Payload* given) {
  if (!value.is_object()) return;
  auto success = value.find("success");
  auto error = value.find("error");
  if (success == value.end() || !success->is_boolean() || success->get<bool>()) return;
  if (error == value.end() || !error->is_string()) return;
  std::string& text = error->get_ref<std::string&>();
  if (text.size() > kLongValue) text = cited_rejection_text(text, given);
}

}  // namespace

Reply Reply::reject(std::string_view text, const Payload* given) {
  const std::string cut = cited_rejection_text(text, given);
  std::string body;
  body.reserve(cut.size() + 2);
  json::write_string(body, cut);
  return {false, json::TextPieces(std::move(body))};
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

void Invoker::spawn_or_refuse(std::function<void()> task, const Responder& respond) {
  try {
    app_.spawn(std::move(task));
  } catch (const std::exception& e) {
    respond(Reply::reject(app::failure_text(e)));
  }
}

Reply reply_of(const std::function<json::Json()>& work, const Payload* given) {
  try {
    // The value is given up: its large pre-written parts become pieces of the reply as they
    // stand, so the reply is never a second copy of its rows.
    json::Json value = work();
    cite_envelope_refusal(value, given);
    return Reply{true, json::dump_pieces(std::move(value))};
  } catch (const std::exception& e) {
    return Reply::reject(app::failure_text(e), given);
  } catch (...) {
    return Reply::reject("unknown error");
  }
}

namespace {
// The deferral of the synchronous command this thread runs as a turn, if any.
thread_local Deferral* current_deferral = nullptr;
}  // namespace

json::Json answer_later(Call& call, std::function<json::Json()> work) {
  Deferral* deferral = std::exchange(current_deferral, nullptr);
  if (!deferral) return work();
  Responder respond = deferral->take();
  auto shared = std::make_shared<Responder>(std::move(respond));
  try {
    call.app.spawn([shared, work = std::move(work)] { (*shared)(reply_of(work)); });
  } catch (const std::exception& e) {
    // No task to be had: the caller still hears, with the failure.
    (*shared)(Reply::reject(app::failure_text(e)));
  }
  return json::Json();
}

Reply Invoker::run_here(const CommandEntry& entry, Request& request) {
  if (!entry.handler) return Reply::reject(unbound_command_text(entry.name));
  return reply_of(
      [&] {
        Args args(entry.name, request.payload);
        Call call{app_, args, request.window_label, request.outlet};
        return entry.handler(call);
      },
      &request.payload);
}

Invoker::SyncOutcome Invoker::run_sync_handler(const CommandEntry& entry, Request& request,
                                               const Responder& respond) {
  if (!entry.handler) return {std::nullopt, Reply::reject(unbound_command_text(entry.name))};
  Deferral deferral(respond);
  Deferral* outer = std::exchange(current_deferral, &deferral);
  SyncOutcome outcome;
  outcome.given = &request.payload;
  try {
    Args args(entry.name, request.payload);
    Call call{app_, args, request.window_label};
    outcome.value = entry.handler(call);
  } catch (const std::exception& e) {
    outcome.failure = Reply::reject(app::failure_text(e), &request.payload);
  } catch (...) {
    outcome.failure = Reply::reject("unknown error");
  }
  current_deferral = outer;
  // A deferred answer comes from the handler's task.
  if (deferral.taken()) outcome = SyncOutcome{};
  return outcome;
}

Reply Invoker::SyncOutcome::reply() && {
  if (failure) return std::move(*failure);
  return reply_of([this] { return std::move(*value); }, given);
}

void Invoker::run_sync(const CommandEntry& entry, Request& request, const Responder& respond) {
  SyncOutcome outcome = run_sync_handler(entry, request, respond);
  if (outcome.answered()) respond(std::move(outcome).reply());
}

bool Invoker::handle(Request& request, Responder& responder) {
  const CommandEntry* entry = table_.find(request.command);
  if (!entry) return false;
  if (entry->mode == CommandMode::Sync) {
    run_sync(*entry, request, responder);
    return true;
  }
  // The whole request moves into a detached task; its argument errors arrive from there.
  request.outlet = nullptr;
  spawn_or_refuse(
      [this, entry, request = std::move(request), responder = responder]() mutable {
        responder(run_here(*entry, request));
      },
      responder);
  return true;
}

std::optional<Reply> Invoker::refuse_before_handler(Request& request) {
  // The access table decides plug-in names and calls from other origins; the application's
  // own commands from its own pages pass unchecked. The bridge's window is its web view too.
  config::CallSite site{.window_label = request.window_label,
                        .webview_label = request.window_label,
                        .remote = request.remote_page};
  switch (config::decide_process_call(request.command, site)) {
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
  // The command runs on another thread than the caller's: its reply goes out whole.
  request.outlet = nullptr;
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
    spawn_or_refuse(
        [this, entry, request = std::move(request), answer]() mutable {
          answer(run_here(*entry, request));
        },
        answer);
    return;
  }
  auto shared = std::make_shared<Request>(std::move(request));
  try {
    app_.runtime().loop().post(
        [this, entry, shared, answer] { run_sync(*entry, *shared, answer); });
  } catch (const std::exception& e) {
    answer(Reply::reject(app::failure_text(e)));  // no loop thread to be had
  }
}

Reply Invoker::invoke_and_wait(Request request) {
  if (auto refused = refuse_before_handler(request)) return *refused;
  const CommandEntry* entry = table_.find(request.command);
  if (!entry) return Reply::reject(command_not_found_text(request.command));
  // The caller waits anyway, so its own thread runs the command: an asynchronous one at once,
  // as the task it would be handed to (it never waits for the loop's turn), a synchronous one
  // as a turn of the loop instead of a hand-over.
  if (entry->mode == CommandMode::Async) return run_here(*entry, request);
  // The turn holds only the handler: its value becomes text after the turn, so calls on other
  // connections wait for the handlers alone. A handler that defers its answer has it arrive
  // from its task; only then does this thread wait.
  struct Slot {
    std::mutex mutex;
    std::condition_variable filled;
    std::optional<Reply> reply;
  };
  auto slot = std::make_shared<Slot>();
  Responder later = [slot](Reply reply) {
    std::lock_guard<std::mutex> lock(slot->mutex);
    if (slot->reply) return;
    slot->reply = std::move(reply);
    slot->filled.notify_one();
  };
  SyncOutcome outcome =
      app_.runtime().loop().run_turn([&] { return run_sync_handler(*entry, request, later); });
  if (outcome.answered()) return std::move(outcome).reply();
  std::unique_lock<std::mutex> lock(slot->mutex);
  slot->filled.wait(lock, [&] { return slot->reply.has_value(); });
  return std::move(*slot->reply);
}

}  // namespace halcyra::ipc
