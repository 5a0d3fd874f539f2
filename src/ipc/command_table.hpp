// The table of every IPC command name with its mode and, once its feature is built, the
// handler that answers it.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/args.hpp"
#include "ipc/declared_args.hpp"
#include "json/json.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::ipc {

struct Request;
class ReplyOutlet;
struct Reply;

enum class CommandMode { Sync, Async };

// What a handler is given: the application, the arguments and the calling window's label.
struct Call {
  app::App& app;
  const Args& args;
  std::string_view window_label;
  // Where the reply may go out while it is made (ReplyOutlet); none for most ways in.
  ReplyOutlet* outlet = nullptr;
};

// A handler answers the command's value or throws (CommandError, AppError, or any
// std::exception) with the rejection text.
using Handler = std::function<json::Json(Call&)>;

// Answers a plug-in command ("plugin:NAME|cmd") that the access table let through.
// The request's arguments are the command's to use up, as for a table's handler.
using PluginRouter = std::function<Reply(app::App&, Request&)>;

struct CommandEntry {
  std::string_view name;
  CommandMode mode;
  int area;  // the feature area that owns the command
  Handler handler;
  std::source_location bound_at;  // where the handler was bound, for `ferrowind commands --where`
  // What the command reads, for a handler bound with its declared arguments (ipc::reads);
  // empty for one that reads them in its own code.
  std::function<std::vector<ArgShape>()> arguments;
};

class CommandTable {
 public:
  // A table of every command name, none bound yet.
  CommandTable();

  // Binds a handler; a name that is not in the table, or that is bound already, is a
  // programming error and throws std::logic_error at start-up.
  void bind(std::string_view name, Handler handler,
            std::source_location where = std::source_location::current());

  // Binds a handler with its declared arguments: the table reads them (refusing a missing or
  // ill-typed one by its key, as Args::read does) and calls handler(call, values...); the
  // declaration is also what `ferrowind commands NAME` prints.
  template <class... Ts, class F>
  void bind(std::string_view name, Reads<Ts...> reads, F handler,
            std::source_location where = std::source_location::current()) {
    bind_declared(
        name,
        [reads, handler = std::move(handler)](Call& call) -> json::Json {
          std::tuple<Ts...> values = reads.from(call.args);
          const Args sealed = call.args.sealed();
          Call inner{call.app, sealed, call.window_label, call.outlet};
          return std::apply(
              [&](Ts&... value) -> json::Json { return handler(inner, detail::handed(value)...); },
              values);
        },
        [reads] { return reads.describe(); }, where);
  }

  // For the shipped table, once every area is bound: a command bound without its declared
  // arguments is a programming error (what `ferrowind commands NAME` prints would not be what
  // it reads), thrown as std::logic_error naming it and where it was bound.
  void require_declared() const;

  // Exact byte comparison; nullptr for names outside the table.
  const CommandEntry* find(std::string_view name) const;

  const std::vector<CommandEntry>& entries() const { return entries_; }

  // Plug-in commands are not rows of the table: the plug-in area installs the one router that
  // answers them. Without one, a plug-in name is not found.
  void route_plugins(PluginRouter router) { plugin_router_ = std::move(router); }
  const PluginRouter& plugin_router() const { return plugin_router_; }

 private:
  void bind_declared(std::string_view name, Handler handler,
                     std::function<std::vector<ArgShape>()> arguments,
                     std::source_location where);

  std::vector<CommandEntry> entries_;
  PluginRouter plugin_router_;
};

// The text of a command whose feature is not built yet.
std::string unbound_command_text(std::string_view name);

}  // namespace halcyra::ipc
