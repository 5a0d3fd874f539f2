#include "features/rpa/word_text.hpp"

#include <algorithm>
#include <vector>

#include "features/rpa/word_namespaces.hpp"
#include "platform/system/xml_stream.hpp"
#include "util/error.hpp"

namespace halcyra::rpa {

namespace {

using platform::XmlStream;

// Run content that reads as something other than text: no occurrence runs over it.
bool breaks_text(std::string_view name) {
  static constexpr std::string_view kBreaks[] = {
      "tab",     "ptab",    "br",     "cr",      "sym",     "noBreakHyphen",     "softHyphen",
      "drawing", "pict",    "object", "fldChar", "footnoteReference", "endnoteReference",
      "separator", "continuationSeparator"};
  return std::find(std::begin(kBreaks), std::end(kBreaks), name) != std::end(kBreaks);
}

// One w:t element's text, decoded, and where it stands.
struct Slot {
  std::string text;
  std::uint64_t stretch = 0;  // slots of one stretch read as one text
  std::size_t tag = 0;        // the piece holding the w:t start tag
  bool preserved = false;     // xml:space="preserve" on it
  bool changed = false;
  bool counted = true;  // false in an mc:Fallback, which repeats its mc:Choice for older readers
};

// The part as it is copied: markup as written, or a slot's text.
struct Piece {
  std::string markup;
  std::size_t slot = kNoSlot;
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
};

// Replaces along the slots [from, to), one stretch; answers the occurrences replaced.
std::uint64_t replace_in_stretch(std::vector<Slot>& slots, std::size_t from, std::size_t to,
                                 std::string_view search, std::string_view replace) {
  std::string joined;
  std::vector<std::size_t> ends;  // where each slot's text ends in joined
  for (std::size_t i = from; i < to; ++i) {
    joined += slots[i].text;
    ends.push_back(joined.size());
  }
  std::vector<std::size_t> hits;
  for (auto at = joined.find(search); at != std::string::npos;
       at = joined.find(search, at + search.size()))
    hits.push_back(at);
  if (hits.empty()) return 0;
  // The slot holding the byte at `at`: the first whose text ends after it.
  auto slot_at = [&](std::size_t at) {
    return static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), at) - ends.begin());
  };
  std::vector<std::string> texts(to - from);
  auto keep = [&](std::size_t begin, std::size_t end) {
    while (begin < end) {
      std::size_t s = slot_at(begin);
      std::size_t stop = std::min(end, ends[s]);
      texts[s].append(joined, begin, stop - begin);
      begin = stop;
    }
  };
  std::size_t cursor = 0;
  for (std::size_t at : hits) {
    keep(cursor, at);
    texts[slot_at(at)] += replace;
    cursor = at + search.size();
  }
  keep(cursor, joined.size());
  for (std::size_t i = from; i < to; ++i) {
    Slot& slot = slots[i];
    if (slot.text == texts[i - from]) continue;
    slot.text = std::move(texts[i - from]);
    slot.changed = true;
  }
  return hits.size();
}

bool edge_space(const std::string& text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  return !text.empty() && (space(text.front()) || space(text.back()));
}

class Copier {
 public:
  Copier(std::string_view search, std::string_view replace) : search_(search), replace_(replace) {}

  void markup(XmlStream& xml) {
    if (pieces_.empty() || pieces_.back().slot != Piece::kNoSlot) pieces_.emplace_back();
    xml.append_as_written(pieces_.back().markup);
  }
  // The start tag of a w:t element: its text goes into slots after it.
  void text_tag(XmlStream& xml) {
    pieces_.emplace_back();
    xml.append_as_written(pieces_.back().markup);
    tag_ = pieces_.size() - 1;
    const std::string* space = xml.attribute("space");
    preserved_ = space && *space == "preserve";
  }
  void text(std::string_view text, std::uint64_t stretch, bool counted) {
    if (!pieces_.empty() && pieces_.back().slot != Piece::kNoSlot) {
      slots_[pieces_.back().slot].text += text;
      return;
    }
    slots_.push_back({std::string(text), stretch, tag_, preserved_, false, counted});
    pieces_.push_back({{}, slots_.size() - 1});
  }
  // Replaces in what is held and writes it out.
  void flush(std::string& out) {
    for (std::size_t from = 0; from < slots_.size();) {
      std::size_t to = from + 1;
      while (to < slots_.size() && slots_[to].stretch == slots_[from].stretch) ++to;
      const std::uint64_t replaced = replace_in_stretch(slots_, from, to, search_, replace_);
      if (slots_[from].counted) count_ += replaced;
      from = to;
    }
    for (const Slot& slot : slots_) {
      // Word drops white space at a text's edges unless told to keep it: the tag's own
      // xml:space (as the copy writes it) is set to keep it, or one is added.
      if (!slot.changed || slot.preserved || !edge_space(slot.text)) continue;
      std::string& tag = pieces_[slot.tag].markup;
      constexpr std::string_view kSpace = " xml:space=\"";
      if (std::size_t at = tag.find(kSpace); at != std::string::npos) {
        std::size_t value = at + kSpace.size();
        tag.replace(value, tag.find('"', value) - value, "preserve");
      } else if (!tag.empty() && tag.back() == '>') {
        tag.insert(tag.size() - 1, " xml:space=\"preserve\"");
      }
    }
    for (const Piece& piece : pieces_) {
      if (piece.slot == Piece::kNoSlot)
        out += piece.markup;
      else
        out += platform::xml_escape_text(slots_[piece.slot].text);
    }
    pieces_.clear();
    slots_.clear();
  }
  std::uint64_t count() const { return count_; }

 private:
  std::string_view search_;
  std::string_view replace_;
  std::vector<Piece> pieces_;
  std::vector<Slot> slots_;
  std::size_t tag_ = 0;
  bool preserved_ = false;
  std::uint64_t count_ = 0;
};

}  // namespace

WordTextReplaced replace_word_text(std::string_view xml, std::string_view search,
                                   std::string_view replace) {
  if (search.empty()) return {};
  XmlStream stream(platform::xml_pull_from(xml));
  Copier copier(search, replace);
  std::string out;
  std::vector<std::uint64_t> paragraphs;  // the current stretch of each open paragraph
  std::uint64_t next_stretch = 0;
  int text_depth = -1;  // the depth of the open w:t element, -1 outside one
  // An mc:Fallback repeats its mc:Choice for older readers: replaced as well, counted once.
  int fallback_depth = -1;
  bool started = false;
  while (stream.next()) {
    if (!started) {
      out = stream.declaration();
      started = true;
    }
    const bool word = stream.node() != XmlStream::Node::kText && in_word_namespace(stream);
    // Each choice of alternate content is a stretch of its own: one never runs into another.
    const bool alternative = stream.node() != XmlStream::Node::kText &&
                             stream.namespace_uri() == kCompatibility &&
                             (stream.name() == "Choice" || stream.name() == "Fallback");
    if (alternative && !paragraphs.empty()) paragraphs.back() = next_stretch++;
    if (alternative && stream.name() == "Fallback") {
      if (stream.node() == XmlStream::Node::kElement && !stream.is_empty_element() &&
          fallback_depth < 0)
        fallback_depth = stream.depth();
      else if (stream.node() == XmlStream::Node::kEnd && stream.depth() == fallback_depth)
        fallback_depth = -1;
    }
    switch (stream.node()) {
      case XmlStream::Node::kElement:
        if (word && stream.name() == "t" && !stream.is_empty_element()) {
          copier.text_tag(stream);
          text_depth = stream.depth();
          break;
        }
        if (word && stream.name() == "p" && !stream.is_empty_element())
          paragraphs.push_back(next_stretch++);
        else if (word && (breaks_text(stream.name()) || stream.name() == "fldSimple") &&
                 !paragraphs.empty())
          paragraphs.back() = next_stretch++;
        copier.markup(stream);
        break;
      case XmlStream::Node::kEnd:
        if (stream.depth() == text_depth) text_depth = -1;
        copier.markup(stream);
        // A simple field's result is a stretch of its own, as a complex field's is.
        if (word && stream.name() == "fldSimple" && !paragraphs.empty())
          paragraphs.back() = next_stretch++;
        if (word && stream.name() == "p" && !paragraphs.empty()) {
          paragraphs.pop_back();
          // What follows a paragraph nested in a paragraph (a text box's) is a stretch of its own.
          if (!paragraphs.empty()) paragraphs.back() = next_stretch++;
        }
        break;
      case XmlStream::Node::kText:
        if (text_depth >= 0 && stream.depth() == text_depth + 1) {
          copier.text(stream.text(), paragraphs.empty() ? next_stretch++ : paragraphs.back(),
                      fallback_depth < 0);
          break;
        }
        copier.markup(stream);
        break;
      case XmlStream::Node::kOther:
        copier.markup(stream);
        break;
    }
    if (paragraphs.empty() && text_depth < 0) copier.flush(out);
  }
  copier.flush(out);
  if (copier.count() == 0) return {};
  return {std::move(out), copier.count()};
}

}  // namespace halcyra::rpa
