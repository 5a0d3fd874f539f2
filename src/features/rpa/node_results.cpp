#include "features/rpa/node_results.hpp"

#include <system_error>

#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

RpaNodeOutput rpa_write_output(RpaExecutionContext& context, const RpaNode& node,
                               json::Json value) {
  std::string name(util::trim_unicode(rpa_text_param(context, node, "outputVariable")));
  std::string preview = rpa_value_preview(value, *context.secrets);
  if (name.empty()) return rpa_node_output_from_message("结果：" + preview);
  rpa_set_variable(context.variables, name, std::move(value));
  return rpa_node_output_from_message(name + " = " + preview);
}

namespace {

// Appends the value's compact JSON, as json::dump_to writes it, but stops adding once the text
// holds `limit` bytes: a preview of a large table costs its first rows, not the whole text.
void append_json_prefix(std::string& out, const json::Json& value, std::size_t limit) {
  if (out.size() >= limit) return;
  if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const json::Json& element : value) {
      if (out.size() >= limit) return;
      if (!first) out.push_back(',');
      first = false;
      append_json_prefix(out, element, limit);
    }
    out.push_back(']');
  } else if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (out.size() >= limit) return;
      if (!first) out.push_back(',');
      first = false;
      json::write_string(out, it.key());
      out.push_back(':');
      append_json_prefix(out, it.value(), limit);
    }
    out.push_back('}');
  } else {
    json::dump_to(out, value);
  }
}

}  // namespace

std::string rpa_value_preview(const json::Json& value, const RpaSecretMask& secrets) {
  constexpr std::size_t kLimit = 120;
  std::string text;
  if (value.is_array() || value.is_object()) append_json_prefix(text, value, kLimit * 4 + 4);
  else text = json_value_to_text(value);
  RpaMaskedCut shown = secrets.masked_prefix(text, kLimit, RpaCutUnit::kCharacters);
  if (shown.cut) shown.text += "…";
  return std::move(shown.text);
}

const json::Json& rpa_get_variable(const RpaExecutionContext& context, std::string_view name) {
  auto found = context.variables.find(std::string(name));
  if (found == context.variables.end()) throw util::Error("变量 " + std::string(name) + " 不存在");
  return found->second;
}

RpaNodeOutput rpa_node_output_from_message(std::string message) {
  return RpaNodeOutput{std::move(message), std::nullopt, std::nullopt};
}

void rpa_ensure_parent_dir(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return;
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error)
    throw util::Error("无法创建目录 " + parent.string() + "：" + error.message());
}

}  // namespace halcyra::rpa
