// The colour family: RGB, HSV, CMYK and hexadecimal notations converted into one another, and
// "255,0,0" texts read as RGB triples.
#pragma once

#include <string_view>

#include "json/json.hpp"
#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

RpaNodeOutput rpa_color_nodes(RpaExecutionContext& context, const RpaNode& node);

struct RgbColor {
  int r = 0;
  int g = 0;
  int b = 0;
};

// "HEX 颜色需要写成 #RRGGBB" unless six hexadecimal digits follow any leading "#".
RgbColor parse_hex_color(std::string_view text);
RgbColor hsv_to_rgb(double hue, double saturation, double value);
RgbColor cmyk_to_rgb(double c, double m, double y, double k);

}  // namespace halcyra::rpa
