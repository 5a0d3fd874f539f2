// What a node body produces: the shared routine that stores a result in the variable named by
// `outputVariable` and builds the node's message, the preview of a value in messages, reading
// a variable by name, and the folder of an output file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "features/rpa/runner.hpp"
#include "features/rpa/secret_mask.hpp"

namespace halcyra::rpa {

// Stores value under the trimmed `outputVariable` ("name = preview"), or discards it when the
// name is blank ("结果：preview"). "变量名「name」不合法" stores nothing.
RpaNodeOutput rpa_write_output(RpaExecutionContext& context, const RpaNode& node, json::Json value);
// The display text with the run's secrets masked, then cut to 120 characters followed by "…".
std::string rpa_value_preview(const json::Json& value, const RpaSecretMask& secrets);
// "变量 name 不存在" when no variable has that exact name.
const json::Json& rpa_get_variable(const RpaExecutionContext& context, std::string_view name);
RpaNodeOutput rpa_node_output_from_message(std::string message);
// Creates the missing folders above path; "无法创建目录 parent：error".
void rpa_ensure_parent_dir(const std::filesystem::path& path);

}  // namespace halcyra::rpa
