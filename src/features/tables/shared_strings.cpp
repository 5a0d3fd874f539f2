#include "features/tables/shared_strings.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "features/tables/workbook_readers.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::tables {

namespace {
constexpr std::size_t kBlockBytes = 1u << 20;
}  // namespace

void SharedStrings::add(std::string_view text, bool kept) {
  bytes_ += text.size() + sizeof(std::uint64_t);
  if (size() >= kMaxSharedStrings)
    throw util::Error("the shared strings hold more than " + std::to_string(kMaxSharedStrings) +
                      " items");
  if (bytes_ > kMaxSharedStringBytes)
    throw util::Error("the shared strings hold more than " +
                      std::to_string(kMaxSharedStringBytes >> 20) + " MiB");
  if (!kept) text = {};
  if (blocks_.empty() || capacity_ - used_.back() < text.size()) {
    capacity_ = std::max(kBlockBytes, text.size());
    blocks_.emplace_back(new char[capacity_]);
    used_.push_back(0);
    live_.push_back(0);
    if (blocks_.size() > 1) free_if_done(blocks_.size() - 2);
  }
  const std::uint64_t block = blocks_.size() - 1;
  if (!text.empty()) std::memcpy(blocks_.back().get() + used_.back(), text.data(), text.size());
  items_.push_back(block << 32 | used_.back() | (kept ? 0 : kDropped));
  used_.back() += static_cast<std::uint32_t>(text.size());
  if (kept)
    ++live_.back();
  else
    forget_dropped_front();
}

std::string_view SharedStrings::operator[](std::size_t index) const {
  const std::uint64_t block = block_of(index);
  const std::uint32_t begin = start_of(index);
  // An item ends where the next one of its block begins, or at the block's end.
  const std::uint32_t end =
      index + 1 < size() && block_of(index + 1) == block ? start_of(index + 1) : used_[block];
  return {blocks_[block].get() + begin, end - begin};
}

void SharedStrings::drop(std::size_t index) {
  if (dropped(index)) return;
  items_[index - first_] |= kDropped;
  const std::uint64_t block = block_of(index);
  --live_[block];
  if (block + 1 < blocks_.size()) free_if_done(block);
  forget_dropped_front();
}

// The last item stays: the end of the one before it is read from its start.
void SharedStrings::forget_dropped_front() {
  while (items_.size() > 1 && (items_.front() & kDropped)) {
    items_.pop_front();
    ++first_;
  }
}

// The last block is still being filled, so only a full one is freed.
void SharedStrings::free_if_done(std::uint64_t block) {
  if (live_[block] == 0) blocks_[block].reset();
}

namespace {

// The UTF-16 unit of "_xHHHH_" at the front of text, or none.
std::optional<char32_t> escaped_unit(std::string_view text) {
  if (text.size() < 7 || text[0] != '_' || text[1] != 'x' || text[6] != '_') return std::nullopt;
  char32_t unit = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    char c = text[i];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<char32_t>(digit);
  }
  return unit;
}

}  // namespace

std::string decode_workbook_text(std::string text) {
  if (text.find("_x") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::string_view rest(text);
  while (!rest.empty()) {
    auto unit = escaped_unit(rest);
    if (!unit) {
      out.push_back(rest.front());
      rest.remove_prefix(1);
      continue;
    }
    char32_t c = *unit;
    std::size_t used = 7;
    if (c >= 0xD800 && c <= 0xDBFF) {
      auto low = escaped_unit(rest.substr(7));
      if (!low || *low < 0xDC00 || *low > 0xDFFF) {  // a lone surrogate stays as written
        out.append(rest.substr(0, 7));
        rest.remove_prefix(7);
        continue;
      }
      c = 0x10000 + ((c - 0xD800) << 10) + (*low - 0xDC00);
      used = 14;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      out.append(rest.substr(0, 7));
      rest.remove_prefix(7);
      continue;
    }
    util::append_utf8(out, c);
    rest.remove_prefix(used);
  }
  return out;
}

std::string encode_workbook_text(std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool control = c < 0x20 && c != '\t' && c != '\n' && c != '\r';
    if (control || (c == '_' && escaped_unit(text.substr(i)))) {
      out += "_x00";
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xF]);
      out.push_back('_');
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

SharedStringReader::SharedStringReader(platform::ZipReader::EntryStream& entry)
    : xml_([&entry](char* b, std::size_t n) { return entry.read(b, n); }, true) {}

bool SharedStringReader::next(std::string& text) {
  using Node = platform::XmlStream::Node;
  text.clear();
  bool in_si = false, in_t = false;
  int phonetic = 0;
  while (xml_.next()) {
    switch (xml_.node()) {
      case Node::kElement: {
        std::string_view name = xml_.name();
        if (name == "si") {
          text.clear();
          in_si = true;
          if (xml_.is_empty_element()) return true;
        } else if (in_si && name == "rPh") {
          if (!xml_.is_empty_element()) ++phonetic;
        } else if (in_si && name == "t") {
          in_t = !xml_.is_empty_element() && phonetic == 0;
        }
        break;
      }
      case Node::kText:
        if (in_t) text.append(xml_.text());
        break;
      case Node::kEnd: {
        std::string_view name = xml_.name();
        if (name == "t")
          in_t = false;
        else if (name == "rPh" && phonetic > 0)
          --phonetic;
        else if (name == "si" && in_si) {
          text = decode_workbook_text(std::move(text));
          return true;
        }
        break;
      }
      default:
        break;
    }
  }
  return false;
}

}  // namespace halcyra::tables
