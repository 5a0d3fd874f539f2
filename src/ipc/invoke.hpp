// The invoke handler: the one door through which named commands reach the back end.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "ipc/args.hpp"
#include "ipc/command_table.hpp"
#include "json/json.hpp"
#include "json/pieces.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::ipc {

// A way out that can send a reply's beginning before the rest is made (the bridge, for an
// asynchronous command it waits for): a command whose reply is large and slow to make (a query's
// rows) sends the first part of its JSON text at once, so that the caller reads while the rest
// is made. Once it has sent anything, the command's value is the rest of the text, written
// as it stands (json::raw_json); a reply that is no success then leaves the text cut short, so
// no caller takes a part for the whole. Used from the thread that runs the command only.
class ReplyOutlet {
 public:
  virtual ~ReplyOutlet() = default;
  // The next part of the reply's text; false once the caller is gone (nothing more need be made).
  virtual bool send(std::string_view text) = 0;
  // Raised once the caller is gone, whether or not anything was sent yet: work that waits on a
  // peer of its own (a server's reply that sends no rows) is cut at once. Never raised where
  // the way out cannot tell.
  virtual std::stop_token caller_gone() { return {}; }
  // False for a way out that sends nothing before the command's value (a caller that asked
  // for the answer whole: the command line), which still tells the caller's leaving; its
  // send() then answers false.
  virtual bool sends_early() const { return true; }
};

// The caller's leaving as the call's way out tells it (ReplyOutlet::caller_gone), for work that
// waits on a peer of its own; never raised for a way in that cannot tell. Asked at the start
// of the work, so the watch runs while it waits.
inline std::stop_token caller_gone(const Call& call) {
  return call.outlet ? call.outlet->caller_gone() : std::stop_token{};
}

struct Request {
  std::string command;
  Payload payload;
  std::string window_label = "main";
  // A page that is not one of the application's own (another origin).
  bool remote_page = false;
  // Given by a way out that can send a reply while it is made; asynchronous commands that the
  // caller's own thread runs get it (Call::outlet).
  ReplyOutlet* outlet = nullptr;
};

// One answer: the result's JSON text (ok), or the rejection value's JSON text (a string). The
// text comes in pieces: a large result keeps the blocks its rows were written into, and each
// way out (the bridge, the command line, the windows) writes them one after another.
struct Reply {
  bool ok = false;
  json::TextPieces body;

  static Reply resolve(std::string json_text) {
    return {true, json::TextPieces(std::move(json_text))};
  }
  // The rejection with its text, long values cited short (cited_rejection_text); `given`, the
  // request's arguments, names the values the text may quote.
  static Reply reject(std::string_view text, const Payload* given = nullptr);
  // The whole text in one block, for small answers and their readers.
  std::string text() const { return body.join(); }
};

// Every rejection's text on its way out: a refusal may quote what it was given ("目录不存在:
// PATH"), and a value of megabytes is not sent back whole. Each string of the arguments longer
// than 512 bytes that the text holds is cited by its first 300 bytes (cut at a character's
// start), "…" and its length: "目录不存在: /home/u/aaaa… (10485760 bytes)"; a text still longer
// than 64 KiB is cut so at its first 300 bytes with the whole text's length. Shorter texts are
// sent as they are.
std::string cited_rejection_text(std::string_view text, const Payload* given);

using Responder = std::function<void(Reply)>;

// The answer of a synchronous command whose handler handed its waiting to a task: the
// invoker does not answer when the handler returns; the task answers through the responder.
class Deferral {
 public:
  explicit Deferral(Responder responder) : responder_(std::move(responder)) {}
  Responder take() {
    taken_ = true;
    return std::move(responder_);
  }
  bool taken() const { return taken_; }

 private:
  Responder responder_;
  bool taken_ = false;
};

// For a synchronous command that waits long (a browser start): runs work as a task and
// answers the call with its value or its failure's text when it ends, while the handler
// returns at once and the event loop's turn goes to the next command. The call keeps its
// place: the page's calls still run in the order they came, and the answer reaches the
// caller that waits for it. Outside a turn (a task, the in-process benchmark) work runs here.
json::Json answer_later(Call& call, std::function<json::Json()> work);

// The reply of a handler's work: its value's JSON text, or the rejection with its text
// (`given`: the request's arguments, as for Reply::reject). A refusal the value carries in the
// command's own envelope ({"success":false,"error":TEXT}) is cited as a rejection is.
Reply reply_of(const std::function<json::Json()>& work, const Payload* given = nullptr);

class Invoker {
 public:
  Invoker(app::App& app, const CommandTable& table);

  // From any thread: plug-in names go to the plug-in layer, synchronous commands run on the
  // event-loop thread one at a time, asynchronous ones in tasks at once, never waiting for the
  // event loop. The responder is called exactly once, possibly on another thread.
  void invoke(Request request, Responder responder);

  // invoke() and wait for the answer, with the caller's thread doing the work: a synchronous
  // command as a turn of the event loop, an asynchronous one straight away.
  Reply invoke_and_wait(Request request);

  // Plug-in commands and calls the access rules refuse, answered before the invoke handler.
  std::optional<Reply> refuse_before_handler(Request& request);

  // The invoke handler proper, run as a turn of the event loop: false, without answering, when
  // the name is not in the table.
  bool handle(Request& request, Responder& responder);

  // Runs a command's wrapper on the calling thread and answers its reply (no routing). Used
  // by the event loop, the tasks and the in-process benchmark. The request's arguments are the
  // command's to use up (an argument of bytes is handed over, not copied).
  Reply run_here(const CommandEntry& entry, Request& request);
  Reply run_here(const CommandEntry& entry, Request&& request) { return run_here(entry, request); }
  // Runs a synchronous command's wrapper on the calling thread (a turn of the event loop) and
  // answers through respond, now or, when the handler deferred its answer, from its task.
  void run_sync(const CommandEntry& entry, Request& request, const Responder& respond);

 private:
  // What a synchronous command's handler came to: its value, or its failure's reply; neither
  // when it deferred its answer to the responder.
  struct SyncOutcome {
    std::optional<json::Json> value;
    std::optional<Reply> failure;
    const Payload* given = nullptr;  // the request's arguments, which the reply may cite
    bool answered() const { return value || failure; }
    Reply reply() &&;
  };
  SyncOutcome run_sync_handler(const CommandEntry& entry, Request& request,
                               const Responder& respond);

 public:

  const CommandTable& table() const { return table_; }
  app::App& app() { return app_; }

 private:
  // Runs the task on the runtime; when no thread can be had for it, the caller hears the
  // failure at once instead of waiting for an answer that never comes.
  void spawn_or_refuse(std::function<void()> task, const Responder& respond);

  app::App& app_;
  const CommandTable& table_;
};

std::string command_not_found_text(std::string_view name);
std::string command_not_allowed_text(std::string_view name);

}  // namespace halcyra::ipc
