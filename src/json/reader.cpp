#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "json/syntax_check.hpp"

namespace halcyra::json {

ParseError::ParseError(std::string cause, std::size_t line, std::size_t column)
    : std::runtime_error(cause + " at line " + std::to_string(line) + " column " +
                         std::to_string(column)),
      cause_(std::move(cause)),
      line_(line),
      column_(column) {}

namespace {

using Member = std::pair<std::string, Json>;

// Builds the value from nlohmann's SAX events.
//
// The elements and members of the open containers wait on two stacks and each container is
// made once, at its end, with its exact size. Growing an object member by member would be
// slow: its members are pairs with a const key, which a growing vector copies rather than
// moves, whole nested values included.
class Builder {
 public:
  Builder(Json& root, const ParseOptions& options) : root_(root), options_(options) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) {
    // Non-negative integers arrive as unsigned, so a signed zero was written "-0"; the
    // framework reads that as the float -0.0.
    if (v == 0) return put(-0.0);
    return put(v);
  }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(v); }
  // Strings and keys are copied, not moved: the lexer keeps its buffer for the next token and
  // the copy is allocated at its exact size.
  bool string(std::string& v) { return put(v); }
  bool binary(Json::binary_t& v) { return put(std::move(v)); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }

  bool key(std::string& k) {
    Frame& frame = frames_[depth_ - 1];
    if (!options_.keep_duplicates && frame.seen(members_, k)) return false;
    members_.emplace_back(k, nullptr);
    return true;
  }

  bool end_object() {
    Frame& frame = frames_[--depth_];
    Json object(Json::value_t::object);
    auto& target = object.get_ref<Json::object_t&>();
    target.reserve(members_.size() - frame.start);
    for (auto it = members_.begin() + static_cast<std::ptrdiff_t>(frame.start);
         it != members_.end(); ++it)
      target.emplace_back(std::move(it->first), std::move(it->second));
    members_.resize(frame.start);
    return put(std::move(object));
  }

  bool end_array() {
    Frame& frame = frames_[--depth_];
    Json array(Json::value_t::array);
    auto& target = array.get_ref<Json::array_t&>();
    auto first = values_.begin() + static_cast<std::ptrdiff_t>(frame.start);
    target.reserve(values_.size() - frame.start);
    target.insert(target.end(), std::make_move_iterator(first),
                  std::make_move_iterator(values_.end()));
    values_.resize(frame.start);
    return put(std::move(array));
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    failed_at_ = position;
    return false;
  }

  std::size_t failed_at() const { return failed_at_; }

 private:
  // An open container. For objects it also finds a key given twice: by scanning while the
  // object is small, then through a hash table of member positions, so that a large object
  // costs linear time rather than quadratic.
  struct Frame {
    static constexpr std::size_t kIndexFrom = 16;

    bool object = false;
    std::size_t start = 0;             // first element or member on its stack
    std::vector<std::uint32_t> slots;  // member position + 1, 0 when empty; kept for reuse
    std::size_t indexed = 0;           // members in slots; 0 while scanning

    void reset(bool is_object, std::size_t first) {
      object = is_object;
      start = first;
      indexed = 0;
    }

    // True when key is already a member; otherwise records it as the member about to be added.
    bool seen(const std::vector<Member>& members, const std::string& key) {
      const std::size_t count = members.size() - start;
      if (count < kIndexFrom) {
        for (std::size_t i = start; i < members.size(); ++i)
          if (members[i].first == key) return true;
        return false;
      }
      if (indexed == 0 || 2 * (count + 1) > slots.size()) rebuild(members, count);
      const std::size_t mask = slots.size() - 1;
      for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
        if (slots[i] == 0) {
          slots[i] = static_cast<std::uint32_t>(count + 1);
          ++indexed;
          return false;
        }
        if (members[start + slots[i] - 1].first == key) return true;
      }
    }

    void rebuild(const std::vector<Member>& members, std::size_t count) {
      slots.assign(std::bit_ceil(4 * (count + 1)), 0);
      const std::size_t mask = slots.size() - 1;
      for (std::size_t k = 0; k < count; ++k) {
        std::size_t i = hash(members[start + k].first) & mask;
        while (slots[i] != 0) i = (i + 1) & mask;
        slots[i] = static_cast<std::uint32_t>(k + 1);
      }
      indexed = count;
    }

    static std::size_t hash(const std::string& key) { return std::hash<std::string>{}(key); }
  };

  bool open(bool object) {
    if (depth_ >= options_.max_depth) return false;
    if (depth_ == frames_.size()) frames_.emplace_back();
    frames_[depth_++].reset(object, object ? members_.size() : values_.size());
    return true;
  }

  // A finished value goes to the member whose key came last, to the open array, or is the
  // document itself.
  template <class V>
  bool put(V&& value) {
    if (depth_ == 0) {
      root_ = Json(std::forward<V>(value));
    } else if (frames_[depth_ - 1].object) {
      members_.back().second = Json(std::forward<V>(value));
    } else {
      values_.emplace_back(std::forward<V>(value));
    }
    return true;
  }

  Json& root_;
  const ParseOptions& options_;
  std::vector<Frame> frames_;  // grows to the deepest nesting seen and is never shrunk
  std::size_t depth_ = 0;
  std::vector<Json> values_;
  std::vector<Member> members_;
  std::size_t failed_at_ = 0;
};

bool starts_with_byte_order_mark(std::string_view text) {
  return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
         static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
}

[[noreturn]] void fail(std::string_view text, const ParseOptions& options,
                       std::size_t parser_position) {
  if (auto fault = detail::find_first_fault(text, options)) {
    auto [line, column] = detail::locate(text, fault->index);
    throw ParseError(std::move(fault->cause), line, column);
  }
  // nlohmann refused what the framework's grammar accepts; keep its place at least.
  auto [line, column] = detail::locate(text, parser_position);
  throw ParseError("expected value", line, column);
}

}  // namespace

Json parse(std::string_view text, const ParseOptions& options) {
  // nlohmann skips a byte-order mark; the framework refuses it.
  if (starts_with_byte_order_mark(text)) fail(text, options, 1);
  Json root;
  Builder builder(root, options);
  if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true))
    fail(text, options, builder.failed_at());
  return root;
}

}  // namespace halcyra::json
