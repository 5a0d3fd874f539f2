#include "ipc/args.hpp"

#include <stdexcept>

#include "json/last_value_wins.hpp"

namespace halcyra::ipc {

json::Json parse_arguments(std::string_view text) { return json::parse_last_value_wins(text); }

std::string argument_error_text(std::string_view key, std::string_view command,
                                std::string_view cause) {
  std::string text;
  text.reserve(40 + key.size() + command.size() + cause.size());
  text += "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += cause;
  return text;
}

const json::Json* Args::lookup(std::string_view key) const {
  if (payload_.is_bytes) {
    fail(key, "command " + std::string(command_) + " expected a value for key " +
                  std::string(key) + " but the IPC call used a bytes payload");
  }
  const json::Json& value = payload_.value;
  if (!value.is_object()) return nullptr;
  const json::Json* found = nullptr;
  for (const auto& [k, v] : value.get_ref<const json::Json::object_t&>())
    if (k == key) found = &v;
  return found;
}

void Args::refuse_undeclared(std::string_view key) const {
  throw std::logic_error("command " + std::string(command_) + " reads key " + std::string(key) +
                         " outside its declared arguments");
}

void Args::fail(std::string_view key, const std::string& cause) const {
  throw app::CommandError(argument_error_text(key, command_, cause));
}

}  // namespace halcyra::ipc
