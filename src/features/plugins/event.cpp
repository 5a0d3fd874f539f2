// The event plug-in: listening (on the page's event stream) and emitting.
#include <atomic>

#include "app/app.hpp"
#include "app/errors.hpp"
#include "app/events.hpp"
#include "features/plugins/plugins.hpp"

namespace halcyra::plugins {

namespace {

using json::Json;

// The ids handed to listeners, one sequence per application.
struct ListenerIds {
  std::atomic<long long> next{1};
};

// Listening happens on the page's event stream; the id lets the page unlisten as before.
Json event_listen(ipc::Call& call) {
  (void)call.args.get<std::string>("event");
  return call.app.state_or_make<ListenerIds>().next++;
}

Json event_unlisten(ipc::Call&) {
  return nullptr;
}

// The payload as the request holds it: written out as its text (packed arrays as the arrays
// they stand for), never copied or made nodes of first.
const Json& payload_of(const ipc::Call& call) {
  static const Json none(nullptr);
  const Json* payload = call.args.value_as_read("payload");
  return payload ? *payload : none;
}

Json event_emit(ipc::Call& call) {
  auto event = call.args.get<std::string>("event");
  if (!call.app.emit(event, payload_of(call))) throw app::CommandError(app::kInvalidEventNameText);
  return nullptr;
}

Json event_emit_to(ipc::Call& call) {
  auto target = call.args.get<Json>("target");
  auto event = call.args.get<std::string>("event");
  const Json& payload = payload_of(call);
  std::string label;
  if (target.is_string())
    label = target.get<std::string>();
  else if (target.is_object() && target.contains("label") && target["label"].is_string())
    label = target["label"].get<std::string>();
  bool sent =
      label.empty() ? call.app.emit(event, payload) : call.app.emit_to(label, event, payload);
  if (!sent) throw app::CommandError(app::kInvalidEventNameText);
  return nullptr;
}

}  // namespace

void register_event_plugin(PluginTable& table) {
  table.bind("plugin:event|listen", event_listen);
  table.bind("plugin:event|unlisten", event_unlisten);
  table.bind("plugin:event|emit", event_emit);
  table.bind("plugin:event|emit_to", event_emit_to);
}

}  // namespace halcyra::plugins
