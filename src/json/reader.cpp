#include <string>
#include <vector>

#include "json/json.hpp"

namespace halcyra::json {

ParseError::ParseError(std::string cause, std::size_t line, std::size_t column)
    : std::runtime_error(cause + " at line " + std::to_string(line) + " column " +
                         std::to_string(column)),
      cause_(std::move(cause)),
      line_(line),
      column_(column) {}

namespace {

// Builds the value from nlohmann's SAX events so that members given twice, nesting depth
// and the exact failure texts stay under our control.
class Builder {
 public:
  Builder(Json& root, const ParseOptions& options) : root_(root), options_(options) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json(std::move(v))); }

  bool start_object(std::size_t) {
    if (!enter()) return false;
    Json* object = put_container(Json::object());
    stack_.push_back(object);
    return true;
  }
  bool key(std::string& k) {
    Json::object_t& members = stack_.back()->get_ref<Json::object_t&>();
    for (const auto& member : members) {
      if (member.first == k) {
        if (!options_.keep_duplicates) {
          failure_ = "duplicate field `" + k + "`";
          return false;
        }
        break;
      }
    }
    // Appended straight to the member list: the value's own insert would search again and
    // would fold a member given twice into one.
    members.emplace_back(std::move(k), Json());
    pending_ = &members.back().second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    Json* array = put_container(Json::array());
    stack_.push_back(array);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    --depth_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& ex) {
    error_position_ = position;
    std::string what = ex.what();
    if (what.find("unexpected end of input") != std::string::npos ||
        (token.empty() && what.find("syntax error") != std::string::npos &&
         what.find("end of input") != std::string::npos)) {
      failure_ = stack_.empty()                  ? "EOF while parsing a value"
                 : stack_.back()->is_object()    ? "EOF while parsing an object"
                                                 : "EOF while parsing a list";
      if (what.find("missing closing quote") != std::string::npos)
        failure_ = "EOF while parsing a string";
    } else if (what.find("expected end of input") != std::string::npos) {
      failure_ = "trailing characters";
    } else if (what.find("control character") != std::string::npos) {
      failure_ = "control character (\\u0000-\\u001F) found while parsing a string";
    } else if (what.find("surrogate") != std::string::npos) {
      failure_ = "lone leading surrogate in hex escape";
    } else if (what.find("escape") != std::string::npos) {
      failure_ = "invalid escape";
    } else if (what.find("invalid string") != std::string::npos) {
      failure_ = "invalid unicode code point";
    } else if (what.find("number") != std::string::npos) {
      failure_ = "invalid number";
    } else if (what.find("object separator") != std::string::npos ||
               what.find("expected ':'") != std::string::npos) {
      failure_ = "expected `:`";
    } else if (what.find("expected '}'") != std::string::npos) {
      failure_ = "expected `,` or `}`";
    } else if (what.find("expected ']'") != std::string::npos) {
      failure_ = "expected `,` or `]`";
    } else if (what.find("expected string literal") != std::string::npos) {
      failure_ = "key must be a string";
    } else {
      failure_ = "expected value";
    }
    return false;
  }

  const std::string& failure() const { return failure_; }
  std::size_t error_position() const { return error_position_; }

 private:
  bool enter() {
    if (++depth_ > options_.max_depth) {
      failure_ = "recursion limit exceeded";
      return false;
    }
    return true;
  }

  bool put(Json&& value) {
    put_container(std::move(value));
    return true;
  }

  Json* put_container(Json&& value) {
    if (pending_) {
      Json* slot = pending_;
      *slot = std::move(value);
      pending_ = nullptr;
      return slot;
    }
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    auto& array = stack_.back()->get_ref<Json::array_t&>();
    array.push_back(std::move(value));
    return &array.back();
  }

  Json& root_;
  const ParseOptions& options_;
  std::vector<Json*> stack_;
  Json* pending_ = nullptr;
  std::size_t depth_ = 0;
  std::string failure_;
  std::size_t error_position_ = 0;
};

// Line and column (1-based, the column counting bytes) of a byte offset.
std::pair<std::size_t, std::size_t> locate(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

}  // namespace

Json parse(std::string_view text, const ParseOptions& options) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    throw ParseError("expected value", 1, 1);
  }
  Json root;
  Builder builder(root, options);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true);
  if (!ok) {
    std::string failure = builder.failure().empty() ? "expected value" : builder.failure();
    std::size_t position = builder.error_position();
    if (position == 0) position = 1;
    auto [line, column] = locate(text, position);
    if (column == 0) column = 1;
    throw ParseError(std::move(failure), line, column);
  }
  return root;
}

}  // namespace halcyra::json
