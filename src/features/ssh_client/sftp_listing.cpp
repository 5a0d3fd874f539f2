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

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte "\xHH" stands for at text[at], or -1: only the bytes the display form escapes
// (0x80 and up, and the backslash itself) are read so.
int escaped_byte(std::string_view text, std::size_t at) {
  if (at + 4 > text.size() || text[at] != '\\' || text[at + 1] != 'x') return -1;
  const int high = hex_value(text[at + 2]), low = hex_value(text[at + 3]);
  if (high < 0 || low < 0) return -1;
  const int value = high * 16 + low;
  return value >= 0x80 || value == '\\' ? value : -1;
}

}  // namespace

std::string sftp_display_path(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  auto escape = [&](unsigned char b) {
    out += "\\x";
    out += digits[b >> 4];
    out += digits[b & 15];
  };
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t from = pos;
    const char32_t c = util::decode_utf8(bytes, pos);
    const bool replacement_written = pos - from == 3 && bytes.substr(from, 3) == "\xEF\xBF\xBD";
    if (c == 0xFFFD && !replacement_written) {
      escape(static_cast<unsigned char>(bytes[from]));
      pos = from + 1;
    } else if (escaped_byte(bytes, from) >= 0) {
      // A valid name's own "\xHH" keeps its backslash apart from an escape.
      escape('\\');
    } else {
      out.append(bytes.substr(from, pos - from));
    }
  }
  return out;
}

std::string sftp_path_from_display(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const int byte = escaped_byte(text, i);
    if (byte >= 0) {
      out += static_cast<char>(byte);
      i += 4;
    } else {
      out += text[i++];
    }
  }
  return out;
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
