#include "features/rpa/node_results.hpp"

#include <system_error>

#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

RpaNodeOutput rpa_write_output(RpaExecutionContext& context, const RpaNode& node, json::Json value) {
  std::string name(util::trim_unicode(rpa_text_param(context, node, "outputVariable")));
  std::string preview = rpa_value_preview(value);
  if (name.empty()) return rpa_node_output_from_message("结果：" + preview);
  rpa_set_variable(context.variables, name, std::move(value));
  return rpa_node_output_from_message(name + " = " + preview);
}

std::string rpa_value_preview(const json::Json& value) {
  std::string text = json_value_to_text(value);
  constexpr std::size_t kLimit = 120;
  std::size_t pos = 0;
  for (std::size_t count = 0; count < kLimit && pos < text.size(); ++count) util::decode_utf8(text, pos);
  if (pos >= text.size()) return text;
  text.resize(pos);
  text += "…";
  return text;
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
