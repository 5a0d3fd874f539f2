#include "ipc/args.hpp"

#include <stdexcept>

#include "ipc/path_arguments.hpp"
#include "json/last_value_wins.hpp"

namespace halcyra::ipc {

json::Json parse_arguments(std::string_view text) {
  // No text at all is no arguments, as a bridge call without a body.
  if (text.empty()) return json::Json::object();
  json::ParseOptions options;
  options.max_held_bytes = kArgumentsHeldBytes;
  options.pack_bytes = true;
  return json::parse_last_value_wins(text, options);
}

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

namespace {

bool ends_with_ascii_case_insensitive(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Whether a string of the value holds a NUL.
bool holds_nul(const json::Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (value.is_array()) {
    for (const json::Json& element : value)
      if (holds_nul(element)) return true;
  } else if (value.is_object()) {
    for (const auto& [k, v] : value.get_ref<const json::Json::object_t&>())
      if (holds_nul(v)) return true;
  }
  return false;
}

// The key of the first path member (at any depth) one of whose strings holds a NUL.
const std::string* path_member_with_nul(const json::Json& value) {
  if (value.is_array()) {
    for (const json::Json& element : value)
      if (const std::string* found = path_member_with_nul(element)) return found;
  } else if (value.is_object()) {
    for (const auto& [k, v] : value.get_ref<const json::Json::object_t&>()) {
      if (names_a_path(k) && holds_nul(v)) return &k;
      if (const std::string* found = path_member_with_nul(v)) return found;
    }
  }
  return nullptr;
}

}  // namespace

bool names_a_path(std::string_view key) {
  if (key == "cwd") return true;
  for (std::string_view suffix : {"path", "paths", "dir", "dirs", "directory", "folder", "root",
                                  "filename", "foldername", "dirname", "basename"})
    if (ends_with_ascii_case_insensitive(key, suffix)) return true;
  return false;
}

std::string nul_in_path_member_cause(const json::Json& value) {
  // Plain values cost nothing: only containers are walked, and only a path's strings searched.
  if (const std::string* member = path_member_with_nul(value))
    return "`" + *member + "`: " + std::string(kNulInPathText);
  return {};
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
  if (found) {
    // An argument that is itself a path is refused by its type (ipc::Path) as it is read.
    if (std::string cause = nul_in_path_member_cause(*found); !cause.empty()) fail(key, cause);
  }
  return found;
}

std::vector<std::uint8_t> Args::take_bytes(std::string_view key, const json::Json& value) const {
  const auto& bytes = value.get_binary();
  // The reader packs no empty array: an empty packed value is one whose bytes were taken.
  if (bytes.empty())
    throw std::logic_error("command " + std::string(command_) + " reads key " + std::string(key) +
                           " twice, after handing its bytes over");
  if (!owned_) return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  // value lies in *owned_, which is not const.
  return json::take_packed_bytes(const_cast<json::Json&>(value));
}

void Args::refuse_undeclared(std::string_view key) const {
  throw std::logic_error("command " + std::string(command_) + " reads key " + std::string(key) +
                         " outside its declared arguments");
}

void Args::refuse_missing(std::string_view key) const {
  fail(key, "command " + std::string(command_) + " missing required key " + std::string(key));
}

void Args::fail(std::string_view key, const std::string& cause) const {
  throw app::CommandError(argument_error_text(key, command_, cause));
}

}  // namespace halcyra::ipc
