#include "config/assets.hpp"
#include "util/url.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace halcyra::config {

std::optional<std::string> brotli_decompress(std::string_view stored) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out;
  out.reserve(stored.size());
  constexpr std::size_t kChunk = 4096;
  unsigned char buffer[kChunk];
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
  std::size_t available_in = stored.size();
  while (true) {
    // The input is read in pieces of at most 4 KiB, as through a small read buffer.
    std::size_t piece = std::min(available_in, kChunk);
    std::size_t piece_left = piece;
    std::uint8_t* next_out = buffer;
    std::size_t available_out = kChunk;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &piece_left, &next_in, &available_out, &next_out, nullptr);
    available_in -= piece - piece_left;
    out.append(reinterpret_cast<char*>(buffer), kChunk - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (available_in == 0) return std::nullopt;  // the stream ends early
        continue;
      default:
        return std::nullopt;
    }
  }
}

AssetProvider::AssetProvider(const AssetTable& table, PageHashes page_hashes)
    : table_(&table), page_hashes_(std::move(page_hashes)) {
  index_.reserve(table.entries.size());
  for (std::size_t i = 0; i < table.entries.size(); ++i) index_.emplace(table.entries[i].key, i);
}

std::optional<std::string> AssetProvider::get(std::string_view key) const {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return brotli_decompress(table_->entries[it->second].data);
}

std::vector<std::string> AssetProvider::script_hashes(std::string_view page_key) const {
  std::vector<std::string> out(table_->script_hashes.begin(), table_->script_hashes.end());
  auto it = page_hashes_.find(page_key);
  if (it != page_hashes_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::string asset_key_for_path(std::string_view raw_path) {
  std::string_view path = raw_path.substr(0, raw_path.find_first_of("?#"));
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = util::percent_decode(path);
  if (decoded.empty()) decoded = "index.html";
  std::string key;
  key.reserve(decoded.size() + 1);
  std::size_t start = 0;
  while (start <= decoded.size()) {
    std::size_t end = decoded.find_first_of("/\\", start);
    if (end == std::string::npos) end = decoded.size();
    std::string_view component(decoded.data() + start, end - start);
    if (!component.empty() && component != ".") {
      key += '/';
      key += component;
    }
    start = end + 1;
  }
  if (key.empty()) key = "/";
  return key;
}

std::optional<ServedAsset> serve_asset(const AssetProvider& provider, std::string_view raw_path) {
  std::string key = asset_key_for_path(raw_path);
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    if (auto body = provider.get(candidate))
      return ServedAsset{candidate, std::move(*body), content_type_for(candidate)};
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view key) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},          {"htm", "text/html"},
      {"js", "text/javascript"},      {"mjs", "text/javascript"},
      {"css", "text/css"},            {"json", "application/json"},
      {"map", "application/json"},    {"txt", "text/plain"},
      {"md", "text/markdown"},        {"xml", "application/xml"},
      {"svg", "image/svg+xml"},       {"png", "image/png"},
      {"jpg", "image/jpeg"},          {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},           {"webp", "image/webp"},
      {"avif", "image/avif"},         {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},          {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},            {"otf", "font/otf"},
      {"wasm", "application/wasm"},   {"pdf", "application/pdf"},
      {"mp3", "audio/mpeg"},          {"wav", "audio/wav"},
      {"mp4", "video/mp4"},           {"webm", "video/webm"},
      {"csv", "text/csv"},            {"zip", "application/zip"},
  };
  std::string_view name =
      key.substr(key.rfind('/') == std::string_view::npos ? 0 : key.rfind('/') + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [ext, type] : kTypes)
    if (ext == extension) return type;
  return "application/octet-stream";
}

}  // namespace halcyra::config
