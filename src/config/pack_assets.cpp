// Build tool: packs every file below a folder into one blob of Brotli streams and writes the
// C++ source of an asset table over it.
//
//   halcyra_pack_assets --dir DIR --out-cpp FILE.cpp --out-blob FILE.bin --function NS::NAME
//                       [--quality Q]
//
// Keys are the files' paths below DIR with a leading "/"; files with identical contents
// share one stored stream. An empty or absent --dir gives an empty table.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/text_parse.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string compress(const std::string& data, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string script_hash(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char encoded[64];
  int length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), length) + "'";
}

// A C++ string literal holding the bytes exactly.
std::string literal(const std::string& text) {
  std::string out = "std::string_view(\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\%03o", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += "\", " + std::to_string(text.size()) + ")";
  return out;
}

std::string assembler_path(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

struct Stored {
  std::string key;
  std::size_t offset;
  std::size_t size;
};

}  // namespace

int main(int argc, char** argv) {
  std::string dir, out_cpp, out_blob, function;
  int quality = 9;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i], value = argv[i + 1];
    if (option == "--dir") dir = value;
    else if (option == "--out-cpp") out_cpp = value;
    else if (option == "--out-blob") out_blob = value;
    else if (option == "--function") function = value;
    else if (option == "--quality") {
      auto given =
          halcyra::util::parse_integer_setting(value, BROTLI_MIN_QUALITY, BROTLI_MAX_QUALITY);
      if (!given) {
        std::cerr << "invalid quality " << value << " (" << BROTLI_MIN_QUALITY << " to "
                  << BROTLI_MAX_QUALITY << ")\n";
        return 2;
      }
      quality = static_cast<int>(*given);
    } else {
      std::cerr << "unknown option " << option << "\n";
      return 2;
    }
  }
  if (out_cpp.empty() || out_blob.empty() || function.empty()) {
    std::cerr
        << "usage: halcyra_pack_assets --dir DIR --out-cpp F --out-blob F --function NS::NAME\n";
    return 2;
  }
  try {
    std::map<std::string, fs::path> files;  // key order: byte-wise
    if (!dir.empty() && fs::is_directory(dir)) {
      for (const auto& item : fs::recursive_directory_iterator(dir)) {
        if (!item.is_regular_file()) continue;
        std::string relative = fs::relative(item.path(), dir).generic_string();
        files.emplace("/" + relative, item.path());
      }
    }
    std::string blob;
    std::unordered_map<std::string, std::size_t> by_content;  // raw content → stored offset
    std::vector<Stored> entries;
    std::vector<std::string> hashes;
    for (const auto& [key, path] : files) {
      std::string data = read_file(path);
      if (key.ends_with(".js") || key.ends_with(".mjs")) hashes.push_back(script_hash(data));
      std::string stored = compress(data, quality);
      auto [it, inserted] = by_content.emplace(std::move(data), blob.size());
      if (inserted) blob += stored;
      entries.push_back({key, it->second, stored.size()});
    }
    {
      std::ofstream out(out_blob, std::ios::binary | std::ios::trunc);
      out << blob;
      if (!out) throw std::runtime_error("cannot write " + out_blob);
    }
    auto split = function.rfind("::");
    std::string ns = split == std::string::npos ? "" : function.substr(0, split);
    std::string name = split == std::string::npos ? function : function.substr(split + 2);
    std::string symbol = "halcyra_assets_" + name;
    std::ostringstream cpp;
    // The blob's digest makes the source change whenever the blob does, so compiler caches
    // that hash only the source never hand back an object with an old blob inside.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), digest);
    std::string digest_hex;
    for (unsigned char byte : digest) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", byte);
      digest_hex += pair;
    }
    cpp << "// Generated by halcyra_pack_assets; do not edit.\n"
        << "#include \"config/assets.hpp\"\n\n"
        << "[[maybe_unused]] static const char kBlobSha256[] = \"" << digest_hex << "\";\n\n";
    if (!blob.empty()) {
      cpp << "__asm__(\".section .rodata\\n.balign 16\\n.type " << symbol << ", @object\\n"
          << symbol << ":\\n.incbin \\\"" << assembler_path(fs::absolute(out_blob).string())
          << "\\\"\\n.size " << symbol << ", .-" << symbol << "\\n.previous\\n\");\n"
          << "extern \"C\" const char " << symbol << "[];\n\n";
    }
    cpp << "namespace " << (ns.empty() ? "" : ns) << " {\n\n"
        << "const ::halcyra::config::AssetTable& " << name << "() {\n"
        << "  static const ::halcyra::config::AssetTable table = [] {\n"
        << "    ::halcyra::config::AssetTable t;\n"
        << "    t.entries.reserve(" << entries.size() << ");\n";
    for (const auto& e : entries)
      cpp << "    t.entries.push_back({" << literal(e.key) << ", std::string_view(" << symbol
          << " + " << e.offset << ", " << e.size << ")});\n";
    for (const auto& h : hashes) cpp << "    t.script_hashes.push_back(" << literal(h) << ");\n";
    cpp << "    return t;\n  }();\n  return table;\n}\n\n}  // namespace " << ns << "\n";
    std::string text = cpp.str();
    // Rewrite only when changed, so an unchanged front end rebuilds nothing.
    std::string previous;
    if (fs::exists(out_cpp)) previous = read_file(out_cpp);
    if (previous != text) {
      std::ofstream out(out_cpp, std::ios::trunc);
      out << text;
      if (!out) throw std::runtime_error("cannot write " + out_cpp);
    }
  } catch (const std::exception& e) {
    std::cerr << "halcyra_pack_assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
