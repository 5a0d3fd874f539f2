// An EPUB file read into what the library stores for a book: title, author, cover as a data
// URL and the chapters of plain text with titles and table-of-contents levels. The container
// and package documents are searched as text; the navigation document, the NCX and the chapter
// documents are parsed as HTML. Failures throw util::Error with the final text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::library {

inline constexpr const char* kNoChaptersText = "EPUB 未解析到可阅读章节";
inline constexpr const char* kInvalidEpubText = "EPUB 文件无效: ";
inline constexpr const char* kNoPackageText = "EPUB 缺少 OPF 根文件";
// What one entry of an EPUB may hold once decompressed, and all its entries together.
inline constexpr std::uint64_t kEpubEntryLimit = 64ull << 20;
inline constexpr std::uint64_t kEpubTotalLimit = 1ull << 30;
// What one import reads and keeps of a book: its documents (package, navigation, chapters)
// and its cover, together. A book past it is refused with kEpubTooLargeText before more is
// read, so an import holds and stores at most about this much.
inline constexpr std::uint64_t kEpubImportBudget = 128ull << 20;
inline constexpr const char* kEpubTooLargeText =
    "EPUB 内容过大：书中的文档和封面超过一次导入的上限 128 MiB";

struct ParsedChapter {
  std::string title;
  std::string content;
  std::uint64_t toc_level = 0;
};

struct ParsedEpub {
  std::string title;
  std::optional<std::string> author;
  std::optional<std::string> cover;
  std::vector<ParsedChapter> chapters;
};

ParsedEpub parse_epub(const std::filesystem::path& path);

// The archive path an href names, relative to a folder of the archive: query and fragment cut,
// percent-decoded (kept as written when that is not UTF-8), "." and ".." resolved.
std::string resolve_archive_path(std::string_view directory, std::string_view href);

// The inner text of the first element of that tag (any namespace prefix), markup dropped and
// references decoded, trimmed; none when there is no such element.
std::optional<std::string> extract_element_text(std::string_view text, std::string_view tag);

}  // namespace halcyra::library
