#include "features/rpa/nodes_color.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "features/rpa/node_results.hpp"
#include "features/rpa/params.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::rpa {

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;

int channel(double value) {
  return static_cast<int>(std::clamp<std::int64_t>(rpa_round_to_int(value), 0, 255));
}

json::Json rgb_json(const RgbColor& color) {
  json::Json out = json::Json::object();
  out["r"] = color.r;
  out["g"] = color.g;
  out["b"] = color.b;
  return out;
}

RgbColor read_channels(RpaExecutionContext& context, const RpaNode& node) {
  RgbColor color;
  color.r = rpa_byte_param(context, node, "r");
  color.g = rpa_byte_param(context, node, "g");
  color.b = rpa_byte_param(context, node, "b");
  return color;
}

double percent_param(RpaExecutionContext& context, const RpaNode& node, std::string_view key,
                     double fallback, bool unbounded) {
  double value = rpa_number_param(context, node, key, fallback);
  if (!std::isfinite(value)) throw util::Error(std::string(key) + " 不是有效数字");
  if (!unbounded && (value < 0 || value > 100))
    throw util::Error(std::string(key) + " 必须在 0 到 100 之间");
  return value;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string_view without_hashes(std::string_view text) {
  text = util::trim_unicode(text);
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  return text;
}

json::Json rgb_to_hsv(const RgbColor& color) {
  double r = color.r / 255.0;
  double g = color.g / 255.0;
  double b = color.b / 255.0;
  double max = std::max({r, g, b});
  double min = std::min({r, g, b});
  double delta = max - min;
  double hue = 0;
  if (delta != 0) {
    if (max == r) hue = 60 * std::fmod((g - b) / delta, 6);
    else if (max == g) hue = 60 * ((b - r) / delta + 2);
    else hue = 60 * ((r - g) / delta + 4);
  }
  if (hue < 0) hue += 360;
  json::Json out = json::Json::object();
  out["h"] = rpa_round_to_int(hue);
  out["s"] = max == 0 ? 0 : rpa_round_to_int(delta / max * 100);
  out["v"] = rpa_round_to_int(max * 100);
  return out;
}

json::Json rgb_to_cmyk(const RgbColor& color) {
  double r = color.r / 255.0;
  double g = color.g / 255.0;
  double b = color.b / 255.0;
  double k = 1 - std::max({r, g, b});
  double d = 1 - k;
  json::Json out = json::Json::object();
  if (std::fabs(d) >= kEpsilon) {
    out["c"] = rpa_round_to_int((1 - r - k) / d * 100);
    out["m"] = rpa_round_to_int((1 - g - k) / d * 100);
    out["y"] = rpa_round_to_int((1 - b - k) / d * 100);
    out["k"] = rpa_round_to_int(k * 100);
  } else {
    out["c"] = 0;
    out["m"] = 0;
    out["y"] = 0;
    out["k"] = 100;
  }
  return out;
}

std::string rgb_to_hex(const RgbColor& color) {
  std::string bytes{static_cast<char>(color.r), static_cast<char>(color.g),
                    static_cast<char>(color.b)};
  std::string out = "#";
  util::hex_encode_bytes(bytes, out);
  return out;
}

// A signed 64-bit decimal integer (optional "+" or "-", digits only) within 0..255.
int parse_piece(const std::string& piece) {
  auto value = util::parse_decimal_int64(piece);
  if (!value) throw util::Error("「" + piece + "」不是整数");
  if (*value < 0 || *value > 255) throw util::Error("颜色通道必须在 0 到 255 之间");
  return static_cast<int>(*value);
}

RgbColor parse_rgb(std::string_view input) {
  std::vector<std::string> pieces;
  for (std::string_view piece : util::split(input, ',')) {
    std::string_view trimmed = util::trim_unicode(piece);
    if (!trimmed.empty()) pieces.emplace_back(trimmed);
  }
  if (pieces.size() != 3) throw util::Error("颜色需要写成 255,0,0");
  RgbColor color;
  color.r = parse_piece(pieces[0]);
  color.g = parse_piece(pieces[1]);
  color.b = parse_piece(pieces[2]);
  return color;
}

}  // namespace

RgbColor parse_hex_color(std::string_view text) {
  std::string_view digits = without_hashes(text);
  if (digits.size() != 6 || !std::all_of(digits.begin(), digits.end(), is_hex_digit))
    throw util::Error("HEX 颜色需要写成 #RRGGBB");
  auto pair = [&](std::size_t at) {
    return static_cast<int>(util::parse_hex_uint64(digits.substr(at, 2), 255).value_or(0));
  };
  return RgbColor{pair(0), pair(2), pair(4)};
}

RgbColor hsv_to_rgb(double hue, double saturation, double value) {
  double h = std::fmod(hue, 360);
  if (h < 0) h += 360;
  h /= 60;
  double c = (value / 100) * (saturation / 100);
  double x = c * (1 - std::fabs(std::fmod(h, 2) - 1));
  double m = value / 100 - c;
  double r = 0, g = 0, b = 0;
  switch (static_cast<int>(h)) {
    case 0: r = c; g = x; break;
    case 1: r = x; g = c; break;
    case 2: g = c; b = x; break;
    case 3: g = x; b = c; break;
    case 4: r = x; b = c; break;
    default: r = c; b = x; break;
  }
  return RgbColor{channel((r + m) * 255), channel((g + m) * 255), channel((b + m) * 255)};
}

RgbColor cmyk_to_rgb(double c, double m, double y, double k) {
  double keep = 1 - k / 100;
  return RgbColor{channel(255 * (1 - c / 100) * keep), channel(255 * (1 - m / 100) * keep),
                  channel(255 * (1 - y / 100) * keep)};
}

RpaNodeOutput rpa_color_nodes(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  auto output = [&](json::Json value) { return rpa_write_output(context, node, std::move(value)); };
  if (kind == "parseRgb")
    return output(rgb_json(parse_rgb(rpa_required_text_param(context, node, "input", "颜色"))));
  if (kind == "hexToCmyk")
    return output(
        rgb_to_cmyk(parse_hex_color(rpa_required_text_param(context, node, "hex", "HEX 颜色"))));
  RgbColor channels = read_channels(context, node);
  if (kind == "rgbToHsv") return output(rgb_to_hsv(channels));
  if (kind == "rgbToCmyk") return output(rgb_to_cmyk(channels));
  if (kind == "rgbToHex") return output(rgb_to_hex(read_channels(context, node)));
  if (kind == "hexToRgb") {
    std::string hex = rpa_required_text_param(context, node, "hex", "HEX 颜色");
    std::string digits(without_hashes(hex));
    if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(), is_hex_digit))
      digits = std::string{digits[0], digits[0], digits[1], digits[1], digits[2], digits[2]};
    return output(rgb_json(parse_hex_color(digits)));
  }
  if (kind == "hsvToRgb") {
    double hue = percent_param(context, node, "hue", 0, true);
    double saturation = percent_param(context, node, "saturation", 100, false);
    double value = percent_param(context, node, "lightness", 100, false);
    return output(rgb_json(hsv_to_rgb(hue, saturation, value)));
  }
  if (kind == "cmykToRgb") {
    double c = percent_param(context, node, "cyan", 0, false);
    double m = percent_param(context, node, "magenta", 0, false);
    double y = percent_param(context, node, "yellow", 0, false);
    double k = percent_param(context, node, "black", 0, false);
    return output(rgb_json(cmyk_to_rgb(c, m, y, k)));
  }
  throw util::Error("不支持的颜色节点：" + kind);
}

}  // namespace halcyra::rpa
