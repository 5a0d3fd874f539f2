// The names, modes and owners of directory entries, their order, and the listing and removal
// work a worker serves.
#include "features/ssh_client/sftp.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "features/ssh_client/session.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::ssh_client {

std::string sftp_join_path(const std::string& dir, const std::string& name) {
  if (dir == "/") return "/" + name;
  std::string base = dir;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + name;
}

std::string sftp_mode_string(std::uint32_t permissions) {
  static const char letters[] = "rwxrwxrwx";
  std::string out(9, '-');
  for (int i = 0; i < 9; ++i)
    if (permissions & (0400u >> i)) out[static_cast<std::size_t>(i)] = letters[i];
  return out;
}

std::optional<std::optional<std::string>> sftp_parse_longname(const std::string& longname) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  while (i < longname.size()) {
    while (i < longname.size() && std::isspace(static_cast<unsigned char>(longname[i]))) ++i;
    std::size_t start = i;
    while (i < longname.size() && !std::isspace(static_cast<unsigned char>(longname[i]))) ++i;
    if (i > start) fields.push_back(longname.substr(start, i - start));
  }
  if (fields.empty() || fields[0].size() < 10 ||
      std::string_view("-dlcbpsD").find(fields[0][0]) == std::string_view::npos)
    return std::nullopt;
  if (fields.size() < 2) return std::nullopt;
  std::string_view links = fields[1];
  if (!links.empty() && links[0] == '+') links.remove_prefix(1);
  if (links.empty() || links.size() > 20) return std::nullopt;
  unsigned __int128 value = 0;
  for (char c : links) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  if (fields.size() < 3) return std::optional<std::string>();
  return std::optional<std::string>(fields[2]);
}

bool sftp_entry_before(const SftpEntry& a, const SftpEntry& b) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  return util::unicode_lower(a.name) < util::unicode_lower(b.name);
}

// ---- the work a worker serves ---------------------------------------------------------------

SftpListing sftp_list(SftpClient& sftp, const std::string& path, std::stop_token stop) {
  SftpListing listing;
  listing.path = sftp.realpath(path.empty() || path == "." ? "." : path);
  listing.entries = sftp.list_dir(listing.path, stop);
  // Sorted by keys made once per entry (sftp_entry_before's order), not two lower-cased
  // names per comparison: a folder of a million names sorts in a fraction of a second.
  std::vector<std::string> keys(listing.entries.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i % 4096 == 0 && stop.stop_requested()) throw util::Error(kCallerGoneText);
    keys[i] = util::unicode_lower(listing.entries[i].name);
  }
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const bool a_dir = listing.entries[a].is_dir, b_dir = listing.entries[b].is_dir;
    if (a_dir != b_dir) return a_dir;
    return keys[a] < keys[b];
  });
  if (stop.stop_requested()) throw util::Error(kCallerGoneText);
  std::vector<SftpEntry> sorted;
  sorted.reserve(order.size());
  for (std::size_t i : order) sorted.push_back(std::move(listing.entries[i]));
  listing.entries = std::move(sorted);
  return listing;
}

void sftp_remove_tree(SftpClient& sftp, const std::string& path, std::stop_token stop) {
  if (stop.stop_requested()) throw util::Error(kCallerGoneText);
  if (!sftp.lstat(path).is_dir()) return sftp.remove(path);
  for (const SftpEntry& e : sftp.list_dir(path, stop)) sftp_remove_tree(sftp, e.path, stop);
  sftp.rmdir(path);
}

}  // namespace halcyra::ssh_client
