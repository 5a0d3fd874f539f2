// The embedded front end: every file of the front end's distribution folder, each stored as
// one Brotli stream inside the program, and the rules by which a page request finds one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halcyra::config {

// One stored file: its key ("/index.html", "/_next/static/css/a.css") and its compressed bytes.
struct AssetEntry {
  std::string_view key;
  std::string_view data;
};

// What the build embeds: entries in key order and the content-security hashes of the script
// files ("'sha256-…'"), which are carried but unused while no policy is configured.
struct AssetTable {
  std::vector<AssetEntry> entries;
  std::vector<std::string_view> script_hashes;
};

// The table of the front end this program was built with (empty when the build was given
// no front-end folder).
const AssetTable& embedded_frontend_assets();

// Decompresses one Brotli stream; none when it does not decode to the end.
std::optional<std::string> brotli_decompress(std::string_view stored);

// Reads the table: exact, case-sensitive lookup by key; every get decompresses anew.
class AssetProvider {
 public:
  using PageHashes = std::map<std::string, std::vector<std::string>, std::less<>>;

  explicit AssetProvider(const AssetTable& table, PageHashes page_hashes = {});

  // Called once when the application starts; there is nothing to prepare.
  void setup() {}
  // The file's bytes; none when the key is not in the table or its stream does not decode.
  std::optional<std::string> get(std::string_view key) const;
  // Every entry with its stored bytes, in table order.
  const std::vector<AssetEntry>& entries() const { return table_->entries; }
  // The script hashes that apply to a page: the whole list, then the page's own ones.
  std::vector<std::string> script_hashes(std::string_view page_key) const;
  std::size_t size() const { return table_->entries.size(); }

 private:
  const AssetTable* table_;
  PageHashes page_hashes_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

// The key a request path asks for first: one trailing "/" dropped, percent-decoded, empty
// becoming "index.html", components joined with "/" under a leading "/" ("\" separates too,
// "." and empty components drop, ".." stays in the key).
std::string asset_key_for_path(std::string_view raw_path);

struct ServedAsset {
  std::string key;
  std::string body;
  std::string_view content_type;
};

// Looks a request path up as the application protocol did: the key, the key + ".html", the
// key + "/index.html", then the entry page "/index.html". None when nothing is found.
std::optional<ServedAsset> serve_asset(const AssetProvider& provider, std::string_view raw_path);

// The content type chosen from a file name's extension.
std::string_view content_type_for(std::string_view key);

}  // namespace halcyra::config
