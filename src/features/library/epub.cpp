#include "features/library/epub.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <thread>
#include <fcntl.h>
#include <map>
#include <set>
#include <unistd.h>
#include <unordered_map>

#include "features/library/epub_html.hpp"
#include "json/seeded_map.hpp"
#include "platform/system/archive.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/parallel.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/files_open.hpp"

namespace halcyra::library {

namespace fs = std::filesystem;

namespace {

struct ManifestItem {
  std::string href;
  std::string media_type;
  std::string properties;
};

// The entries of the archive. One pass reads every entry (each within the archive's limits)
// and keeps the documents among them: the package, navigation and chapter files, by their
// extensions. Pictures, fonts and the rest are only named, and read when asked for (the
// cover). Everything kept counts against one budget for the import, kEpubImportBudget, so a
// book of chapters that inflate to gigabytes is refused as it is read, not held.
class EpubEntries {
 public:
  explicit EpubEntries(const fs::path& path) : path_(path) {
    platform::ArchiveLimits limits;
    limits.max_entry_bytes = kEpubEntryLimit;
    limits.max_total_bytes = kEpubTotalLimit;
    limits.max_entries = 20000;
    auto reader = platform::ZipReader::from_file(path, limits);
    std::string buffer(64 * 1024, '\0');
    try {
      reader.for_each([&](const platform::ArchiveEntry& e, const auto& read) {
        if (!e.is_regular) return;
        if (!stays_inside(e.name))
          throw util::Error("entry name " + e.name + " leaves the book's folder");
        named_.insert(e.name);
        const bool keep = is_document(e.name);
        std::string bytes;
        while (std::size_t got = read(buffer.data(), buffer.size())) {
          if (!keep) continue;
          spend(got);
          bytes.append(buffer.data(), got);
        }
        if (keep) kept_[e.name] = std::move(bytes);
      });
    } catch (const util::Error& e) {
      if (std::string_view(e.what()) == kEpubTooLargeText) throw;
      throw util::Error(kInvalidEpubText + std::string(e.what()));
    }
  }

  // The entry's bytes, or the not-found text.
  const std::string& bytes(const std::string& name) {
    if (auto it = kept_.find(name); it != kept_.end()) return it->second;
    if (!named_.contains(name)) throw util::Error("Zip error: no entry named " + name);
    platform::ArchiveLimits limits;
    limits.max_entry_bytes = kEpubEntryLimit;
    auto reader = platform::ZipReader::from_file(path_, limits);
    std::string bytes;
    try {
      reader.stream(name, [&](std::string_view piece) {
        spend(piece.size());
        bytes.append(piece);
        return true;
      });
    } catch (const util::Error& e) {
      if (std::string_view(e.what()) == kEpubTooLargeText) throw;
      throw util::Error(kInvalidEpubText + std::string(e.what()));
    }
    return kept_[name] = std::move(bytes);
  }
  std::string text(const std::string& name) { return util::to_valid_utf8(bytes(name)); }
  // The entry's text, no longer kept here (a chapter, held once by its reader).
  std::string take_text(const std::string& name) {
    std::string text = util::to_valid_utf8(bytes(name));
    kept_.erase(name);
    return text;
  }
  bool has(const std::string& name) const { return named_.contains(name); }

 private:
  void spend(std::size_t bytes) {
    if (bytes > kEpubImportBudget - spent_) throw util::Error(kEpubTooLargeText);
    spent_ += bytes;
  }
  static bool is_document(std::string_view name) {
    const std::string lower = util::to_ascii_lower(name);
    for (std::string_view end : {".xhtml", ".html", ".htm", ".xht", ".xml", ".opf", ".ncx"})
      if (lower.ends_with(end)) return true;
    return false;
  }
  static bool stays_inside(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    if (name.size() > 1 && name[1] == ':') return false;
    for (std::string_view piece : util::split(name, '/'))
      for (std::string_view part : util::split(piece, '\\'))
        if (part == "..") return false;
    return true;
  }
  fs::path path_;
  std::set<std::string> named_;
  json::SeededStringMap<std::string> kept_;
  std::uint64_t spent_ = 0;
};

// Every match of the pattern, each as the texts of its groups 1..groups.
std::vector<std::vector<std::string>> all_matches(const util::Regex& re, std::string_view text,
                                                  std::size_t groups) {
  std::vector<std::vector<std::string>> out;
  std::size_t from = 0;
  while (from <= text.size()) {
    auto found = re.find(text, from);
    if (!found) break;
    auto [start, end] = *found;
    std::string_view matched = text.substr(start, end - start);
    std::vector<std::string> parts;
    for (std::size_t g = 1; g <= groups; ++g)
      parts.emplace_back(re.find_group(matched, g).value_or(std::string_view()));
    out.push_back(std::move(parts));
    from = end > start ? end : end + 1;
  }
  return out;
}

std::string escape_regex(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\.^$|?*+()[]{}-#&~ ").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

bool has_token(std::string_view list, std::string_view token) {
  for (const std::string& t : util::split_ascii_whitespace(list))
    if (t == token) return true;
  return false;
}

std::string directory_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string file_stem(const fs::path& path) { return util::to_valid_utf8(path.stem().string()); }

void add_entries(std::map<std::string, std::pair<std::string, std::uint64_t>>& contents,
                 const std::string& directory, const std::vector<epub_html::TocEntry>& entries) {
  for (const auto& e : entries)
    contents.try_emplace(resolve_archive_path(directory, e.target), e.title, e.level);
}

template <class Item>
void parse_chapters(std::vector<Item>& items) {
  std::size_t workers = std::min<std::size_t>(
      items.size() / 8, std::max(1u, std::min(std::thread::hardware_concurrency(), 4u)));
  std::atomic<std::size_t> next{0};
  util::run_on_threads(static_cast<unsigned>(workers), [&](unsigned) {
    for (std::size_t i; (i = next.fetch_add(1)) < items.size();) {
      try {
        items[i].text = epub_html::chapter_text(items[i].raw);
      } catch (...) {
        items[i].failure = std::current_exception();
      }
    }
  });
}

}  // namespace

std::string resolve_archive_path(std::string_view directory, std::string_view href) {
  href = href.substr(0, href.find_first_of("?#"));
  std::string decoded = util::percent_decode(href);
  if (!util::is_valid_utf8(decoded)) decoded = std::string(href);
  std::string joined = !decoded.empty() && (decoded.front() == '/' || decoded.front() == '\\')
                           ? decoded
                           : (directory.empty() ? decoded : std::string(directory) + "/" + decoded);
  std::vector<std::string> segments;
  std::string segment;
  auto take = [&] {
    if (segment.empty() || segment == ".") {
    } else if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (segments.empty() && segment.size() == 2 && segment[1] == ':') {
      // a drive prefix
    } else {
      segments.push_back(segment);
    }
    segment.clear();
  };
  for (char c : joined) {
    if (c == '/' || c == '\\') take();
    else segment += c;
  }
  take();
  std::string out;
  for (const auto& s : segments) out += (out.empty() ? "" : "/") + s;
  return out;
}

std::optional<std::string> extract_element_text(std::string_view text, std::string_view tag) {
  std::string name = escape_regex(tag);
  util::Regex re("(?is)<(?:\\w+:)?" + name + "\\b[^>]*>(.*?)</(?:\\w+:)?" + name + ">");
  auto inner = re.find_group(text, 1);
  if (!inner) {
    if (!re.find(text)) return std::nullopt;
    return std::string();
  }
  return std::string(util::trim_unicode(epub_html::fragment_text(*inner)));
}

ParsedEpub parse_epub(const fs::path& path) {
  util::open_regular_file(path, O_RDONLY);  // a named pipe or a device is refused at once
  EpubEntries archive(path);

  std::string container = archive.text("META-INF/container.xml");
  util::Regex full_path(R"((?i)full-path\s*=\s*["']([^"']+)["'])");
  auto opf_path = full_path.find_group(container, 1);
  if (!opf_path) throw util::Error(kNoPackageText);
  std::string opf_name(*opf_path);
  std::string opf = archive.text(opf_name);
  std::string base = directory_of(opf_name);

  ParsedEpub book;
  auto title = extract_element_text(opf, "title");
  book.title = title && !title->empty() ? *title : file_stem(path);
  auto author = extract_element_text(opf, "creator");
  if (author && !author->empty()) book.author = *author;

  json::SeededStringMap<ManifestItem> manifest;
  util::Regex item_re(R"((?is)<item\b([^>]+)/?>)");
  util::Regex attr_re(R"(([\w:-]+)\s*=\s*["']([^"']*)["'])");
  for (const auto& item : all_matches(item_re, opf, 1)) {
    std::map<std::string, std::string> attrs;
    for (const auto& a : all_matches(attr_re, item[0], 2)) attrs[a[0]] = a[1];
    if (!attrs.contains("id") || !attrs.contains("href")) continue;
    manifest[attrs["id"]] = {attrs["href"], attrs["media-type"], attrs["properties"]};
  }
  util::Regex spine_re(R"((?is)<itemref\b[^>]*idref\s*=\s*["']([^"']+)["'][^>]*/?>)");
  std::vector<std::string> spine;
  for (const auto& m : all_matches(spine_re, opf, 1)) spine.push_back(m[0]);

  std::map<std::string, std::pair<std::string, std::uint64_t>> contents;
  for (const auto& [id, item] : manifest) {
    if (!has_token(item.properties, "nav")) continue;
    std::string nav_path = resolve_archive_path(base, item.href);
    if (archive.has(nav_path))
      add_entries(contents, directory_of(nav_path),
                  epub_html::nav_entries(archive.text(nav_path)));
    break;
  }
  for (const auto& [id, item] : manifest) {
    if (item.media_type != "application/x-dtbncx+xml") continue;
    std::string ncx_path = resolve_archive_path(base, item.href);
    if (archive.has(ncx_path))
      add_entries(contents, directory_of(ncx_path),
                  epub_html::ncx_entries(archive.text(ncx_path)));
    break;
  }

  const ManifestItem* cover_item = nullptr;
  util::Regex cover_re(
      R"((?is)<meta\b[^>]*name\s*=\s*["']cover["'][^>]*content\s*=\s*["']([^"']+)["'])");
  if (auto cover_id = cover_re.find_group(opf, 1)) {
    auto it = manifest.find(std::string(*cover_id));
    if (it != manifest.end()) cover_item = &it->second;
  }
  if (!cover_item)
    for (const auto& [id, item] : manifest)
      if (has_token(item.properties, "cover-image") ||
          (item.media_type.starts_with("image/") &&
           item.properties.find("cover") != std::string::npos)) {
        cover_item = &item;
        break;
      }
  if (cover_item) {
    std::string cover_path = resolve_archive_path(base, cover_item->href);
    if (archive.has(cover_path) && !archive.bytes(cover_path).empty()) {
      std::string type =
          cover_item->media_type.starts_with("image/") ? cover_item->media_type : "image/jpeg";
      book.cover = "data:" + type + ";base64," + util::base64_encode(archive.bytes(cover_path));
    }
  }

  // The spine's documents in order, each read (a failure ends the parse) and, when the
  // contents allow it, parsed; the parses run on a few threads, the rest stays in order.
  struct Pending {
    std::size_t number;  // the position in the spine, from 1
    std::string entry;
    std::string raw;
    epub_html::ChapterText text;
    std::exception_ptr failure;
  };
  // An entry is read and becomes a chapter once, however often the spine names it: the
  // archive's size limits bound each entry, not copies of one.
  std::vector<Pending> pending;
  std::set<std::string> taken;
  std::size_t n = 0;
  for (const std::string& idref : spine) {
    ++n;
    auto it = manifest.find(idref);
    if (it == manifest.end()) continue;
    std::string entry = resolve_archive_path(base, it->second.href);
    if (!taken.insert(entry).second) continue;
    if (!contents.empty() && !contents.contains(entry)) {
      (void)archive.bytes(entry);  // a listed document must still be there
      continue;
    }
    std::string raw = archive.take_text(entry);
    pending.push_back({n, std::move(entry), std::move(raw), {}, nullptr});
  }
  parse_chapters(pending);

  for (Pending& p : pending) {
    if (p.failure) std::rethrow_exception(p.failure);
    if (p.text.content.empty()) continue;
    auto listed = contents.find(p.entry);
    ParsedChapter out;
    if (listed != contents.end()) {
      out.title = listed->second.first;
      out.toc_level = listed->second.second;
    } else if (!p.text.heading.empty()) {
      out.title = std::move(p.text.heading);
    } else if (auto t = extract_element_text(p.raw, "title");
               t && !t->empty() && *t != book.title) {
      out.title = *t;
    } else {
      out.title = "第 " + std::to_string(p.number) + " 章";
    }
    out.content = std::move(p.text.content);
    book.chapters.push_back(std::move(out));
  }
  if (book.chapters.empty()) throw util::Error(kNoChaptersText);
  return book;
}

}  // namespace halcyra::library
