// The image node families: transforms, facts, template search, effects and compositions.
#pragma once

#include <optional>
#include <string>

#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

// "圆角、拼接和去底必须保存为 .png" unless the path's extension is png (ASCII case ignored).
void rpa_require_png_output(const std::string& path);

// The nodes of both image families; none for a kind they do not carry.
std::optional<RpaNodeOutput> rpa_image_nodes(RpaExecutionContext& context, const RpaNode& node);

}  // namespace halcyra::rpa
