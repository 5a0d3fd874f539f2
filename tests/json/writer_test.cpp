#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "json/json.hpp"
#include "json/pieces.hpp"
#include "json/string_size.hpp"

namespace halcyra::json {
namespace {

// The same layout reached another way: std::to_chars's shortest scientific digits.
std::string reference_f64(double value) {
  char text[64];
  char* end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
  std::string s(text, end);
  std::string out;
  if (s[0] == '-') {
    out = "-";
    s.erase(0, 1);
  }
  const auto e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  if (digits == "0") return out + "0.0";
  const int length = static_cast<int>(digits.size());
  const int kk = std::stoi(s.substr(e + 1)) + 1;
  if (kk >= length && kk <= 16) return out + digits + std::string(kk - length, '0') + ".0";
  if (kk > 0 && kk <= 16) return out + digits.substr(0, kk) + "." + digits.substr(kk);
  if (kk > -5 && kk <= 0) return out + "0." + std::string(-kk, '0') + digits;
  return out + digits.substr(0, 1) + (length > 1 ? "." + digits.substr(1) : "") + "e" +
         std::to_string(kk - 1);
}

std::string reference_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

TEST(JsonWriter, WritesFloatsInTheFrameworksForms) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {96.0, "96.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {-1.5, "-1.5"},
      {1234.5, "1234.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e21, "1e21"},
      {1e-4, "0.0001"},
      {1e-5, "0.00001"},
      {1.2e-5, "0.000012"},
      {1e-7, "1e-7"},
      {2.5e-7, "2.5e-7"},
      {1.5e300, "1.5e300"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {9007199254740993.0, "9007199254740992.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f64(c.value), c.text);
    EXPECT_EQ(dump(Json(c.value)), c.text);
  }
  std::string out = "x=";
  write_f64(out, 0.5);
  EXPECT_EQ(out, "x=0.5");
}

TEST(JsonWriter, FloatsAreShortestAndReadBack) {
  std::mt19937_64 rng(42);
  auto check = [](double value) {
    const std::string text = format_f64(value);
    ASSERT_EQ(text, reference_f64(value)) << std::hexfloat << value;
    const double back = parse(text).get<double>();
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << text;
  };
  for (int i = 0; i < 100000; ++i) {
    const double value = std::bit_cast<double>(rng());
    if (std::isfinite(value)) check(value);
  }
  // Short decimals, integers and the edges of each binary exponent.
  for (int i = 0; i < 20000; ++i)
    check(static_cast<double>(rng() % 10000000) / std::pow(10.0, static_cast<double>(rng() % 9)));
  for (std::uint64_t exponent = 1; exponent < 2047; exponent += 3)
    for (std::uint64_t fraction : {0ull, 1ull, (1ull << 52) - 1})
      check(std::bit_cast<double>((exponent << 52) | fraction));
}

TEST(JsonWriter, EscapesOnlyWhatMustBeEscaped) {
  struct Case {
    std::string text;
    const char* written;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"a/b", R"("a/b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"中文 ü 😀", "\"中文 ü 😀\""},
      {"\xEF\xBB\xBF", "\"\xEF\xBB\xBF\""},
  };
  for (const auto& c : cases) {
    std::string out;
    write_string(out, c.text);
    EXPECT_EQ(out, c.written);
    EXPECT_EQ(dump(Json(c.text)), c.written);
  }
}

TEST(JsonWriter, AnswersAreValidUtf8WhateverTheBytes) {
  // Text of any bytes (a folder's name, a column of a file another program wrote) is written as
  // valid UTF-8: each ill-formed sequence, its maximal subpart, becomes one U+FFFD.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"fo\x80", "fo" + r},
      {"\xff\xfe", r + r},
      {"\xC0\xAF", r + r},                     // an overlong form
      {"\xE4\xB8", r},                        // a character cut short: one subpart
      {"\xE4\xB8x\xE4\xB8\xAD", r + "x中"},
      {"\xED\xA0\x80", r + r + r},              // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},       // above U+10FFFF
      {"\xF0\x9F\x98", r},
      {"\xF0\x9F\x98\x80\x80", "😀" + r},
      {"a\"\xff\n", "a\\\"" + r + "\\n"},
      {"中文 ü 😀", "中文 ü 😀"},
  };
  for (const Case& c : cases) {
    for (std::size_t pad : {0, 5, 15, 16, 40, 4094, 4095, 5000}) {
      const std::string text = std::string(pad, 'p') + c.text + "q";
      const std::string expected = "\"" + std::string(pad, 'p') + c.written + "q\"";
      std::string out;
      write_string(out, text);
      ASSERT_EQ(out, expected) << "pad " << pad;
      ASSERT_EQ(dump(Json(text)), expected) << "pad " << pad;
      ASSERT_EQ(dump(Json::object({{text, 1}})), "{" + expected + ":1}") << "pad " << pad;
      char at[64 * 1024];
      ASSERT_EQ(std::string(at, write_string_at(at, text)), expected) << "pad " << pad;
    }
  }
  // A long string is written in blocks: a character across a block's end stays whole.
  std::string chinese;
  for (int i = 0; i < 5000; ++i) chinese += i % 7 == 0 ? "a" : "中";
  EXPECT_EQ(dump(Json(chinese)), "\"" + chinese + "\"");
}

TEST(JsonWriter, EscapesAtEveryPosition) {
  // Strings are scanned a word at a time with the last bytes handled apart; an escape must be
  // found wherever it falls, in short strings, long ones, and ones longer than a block.
  for (std::size_t length : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 4095, 4096, 4097, 9000}) {
    for (std::size_t at = 0; at < length; at += (length > 40 ? 997 : 1)) {
      for (char special : {'"', '\\', '\n', '\x01', '\x1f'}) {
        std::string text(length, 'a');
        text[at] = special;
        if (at + 1 < length) text[length - 1] = '\x7f';
        std::string out;
        write_string(out, text);
        ASSERT_EQ(out, reference_string(text)) << "length " << length << " at " << at;
        // Values and keys take their own path when short.
        ASSERT_EQ(dump(Json(text)), reference_string(text)) << "length " << length;
        ASSERT_EQ(dump(Json::object({{text, 1}})), "{" + reference_string(text) + ":1}");
      }
    }
  }
  const std::string all_escapes(5000, '\x02');
  EXPECT_EQ(dump(Json(all_escapes)), reference_string(all_escapes));
}

TEST(JsonWriter, AppendsToALargeBufferKeepEveryEarlierByte) {
  // Values appended one by one to a buffer that is already large (a reply built row by row):
  // each append grows the buffer by what it writes, and nothing before it moves or changes.
  std::string out(1 << 20, 'x');
  std::string expected = out;
  for (int i = 0; i < 2000; ++i) {
    const std::string value(40 + i % 300, static_cast<char>('a' + i % 26));
    write_string(out, value);
    write_f64(out, i + 0.5);
    expected += reference_string(value) + json::format_f64(i + 0.5);
  }
  EXPECT_EQ(out, expected);
}

TEST(JsonWriter, ShortStringsIgnoreTheBytesPastTheirEnd) {
  // A short string is read sixteen bytes at a time: what lies past its end (the rest of the
  // inline buffer, or of a heap block left from longer text) must neither be written nor
  // taken for a character to escape.
  for (std::size_t length = 0; length < 16; ++length) {
    const std::string expected = "\"" + std::string(length, 'k') + "\"";
    // Strings moved in keep their storage: a heap block from longer text, or the inline buffer.
    auto shrunk = [&] {
      std::string text(100, '"');
      text.replace(0, length, std::string(length, 'k'));
      text.resize(length);
      return text;
    };
    auto inline_text = [&] {
      std::string text(15, '\\');
      text.replace(0, length, std::string(length, 'k'));
      text.resize(length);
      return text;
    };
    EXPECT_EQ(dump(Json(shrunk())), expected);
    EXPECT_EQ(dump(Json(inline_text())), expected);
    Json object = Json::object();
    object.get_ref<Json::object_t&>().emplace_back(shrunk(), nullptr);
    EXPECT_EQ(dump(object), "{" + expected + ":null}");
  }
}

TEST(JsonWriter, WritesTheCompactForm) {
  Json value = Json::object();
  value["zeta"] = Json::array({std::uint64_t{1}, -2, 2.5, nullptr, true, false});
  value["alpha"] = Json::object({{"x", "y"}});
  value["empty_array"] = Json::array();
  value["empty_object"] = Json::object();
  value["max"] = std::numeric_limits<std::uint64_t>::max();
  value["min"] = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(dump(value),
            R"({"zeta":[1,-2,2.5,null,true,false],"alpha":{"x":"y"},"empty_array":[],)"
            R"("empty_object":{},"max":18446744073709551615,"min":-9223372036854775808})");
  EXPECT_EQ(dump(Json()), "null");
  EXPECT_EQ(dump(Json("x")), R"("x")");

  std::string out = "prefix:";
  dump_to(out, Json::array({1, 2}));
  EXPECT_EQ(out, "prefix:[1,2]");
}

TEST(JsonWriter, WritesThePrettyForm) {
  Json value = Json::object();
  value["name"] = "x";
  value["list"] = Json::array({1, Json::array(), Json::object({{"k", nullptr}})});
  value["empty"] = Json::object();
  EXPECT_EQ(dump_pretty(value),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [],\n"
            "    {\n"
            "      \"k\": null\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": {}\n"
            "}");
  EXPECT_EQ(dump_pretty(Json::array()), "[]");
  EXPECT_EQ(dump_pretty(Json(1.0)), "1.0");
}

TEST(JsonWriter, WritesLargeValues) {
  // Output far larger than the first room the writer takes, grown many times.
  Json records = Json::array();
  std::string expected = "[";
  for (int i = 0; i < 20000; ++i) {
    records.push_back(Json::object({{"i", i}, {"s", "v\n" + std::to_string(i)}}));
    expected += (i ? "," : "") + std::string(R"({"i":)") + std::to_string(i) + R"(,"s":"v\n)" +
                std::to_string(i) + "\"}";
  }
  EXPECT_EQ(dump(records), expected + "]");
}

// Text already written goes out as it stands, in both forms; plain bytes still go out as an
// array of numbers.
TEST(JsonWriter, PreWrittenTextIsCopiedAsItStands) {
  Json value = Json::object();
  value["rows"] = raw_json(R"([{"a":"x\"y","b":1.0}])");
  value["empty"] = raw_json("[]");
  value["bytes"] = Json::binary({1, 2});
  EXPECT_TRUE(is_raw_json(value["rows"]));
  EXPECT_FALSE(is_raw_json(value["bytes"]));
  EXPECT_EQ(dump(value), R"({"rows":[{"a":"x\"y","b":1.0}],"empty":[],"bytes":[1,2]})");
  EXPECT_EQ(
      dump_pretty(value),
      "{\n  \"rows\": [{\"a\":\"x\\\"y\",\"b\":1.0}],\n  \"empty\": [],\n  \"bytes\": [1,2]\n}");
}

// A pre-written piece larger than the writer's room, handed over without a copy, between other
// members and after text already in the buffer: every byte around it stays in place.
TEST(JsonWriter, LargePreWrittenTextKeepsItsNeighbours) {
  std::string rows = "[";
  for (int i = 0; i < 200000; ++i) rows += (i ? ",{\"i\":" : "{\"i\":") + std::to_string(i) + "}";
  rows += "]";
  Json value = Json::object();
  value["before"] = "b";
  value["rows"] = raw_json(std::vector<std::uint8_t>(rows.begin(), rows.end()));
  value["after"] = 1.5;
  EXPECT_EQ(raw_json_text(value["rows"]), rows);
  EXPECT_EQ(raw_json_text(value["after"]), "");
  std::string out = "prefix:";
  dump_to(out, value);
  EXPECT_EQ(out, R"(prefix:{"before":"b","rows":)" + rows + R"(,"after":1.5})");
  EXPECT_EQ(dump_pretty(value),
            "{\n  \"before\": \"b\",\n  \"rows\": " + rows + ",\n  \"after\": 1.5\n}");
}

// A reply written in pieces: the same text as the one-block writer gives, whatever the pieces'
// sizes; large pre-written texts (alone or given in pieces cut anywhere, even inside a string)
// become pieces of their own with the very bytes they held, small ones are copied.
TEST(JsonWriter, ARepliesPiecesJoinToTheOneBlockText) {
  std::string rows = "[";
  for (int i = 0; i < 50000; ++i) rows += (i ? ",{\"s\":\"v" : "{\"s\":\"v") + std::to_string(i) + "\"}";
  rows += "]";
  auto bytes = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  struct Case {
    const char* name;
    std::vector<std::size_t> cuts;  // where the rows' text is cut into pieces; none: one raw text
  };
  const Case cases[] = {{"one raw text", {}},
                        {"pieces cut inside strings", {1, 70001, 70002, 200003}},
                        {"one large piece among small ones", {3, 9, 300000}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto make = [&] {
      Json value = Json::object();
      value["kind"] = "result";
      if (c.cuts.empty()) {
        value["rows"] = raw_json(bytes(rows));
      } else {
        std::vector<std::vector<std::uint8_t>> pieces;
        std::size_t from = 0;
        for (std::size_t cut : c.cuts) {
          pieces.push_back(bytes(std::string_view(rows).substr(from, cut - from)));
          from = cut;
        }
        pieces.push_back(bytes(std::string_view(rows).substr(from)));
        value["rows"] = raw_json_pieces(std::move(pieces));
      }
      value["small"] = raw_json("[1]");
      value["duration_ms"] = 3;
      return Json{{"success", true}, {"data", std::move(value)}};
    };
    const std::string expected =
        R"({"success":true,"data":{"kind":"result","rows":)" + rows + R"(,"small":[1],"duration_ms":3}})";
    EXPECT_EQ(dump(make()), expected);
    TextPieces pieces = dump_pieces(make());
    EXPECT_EQ(pieces.size(), expected.size());
    EXPECT_EQ(pieces.join(), expected);
    EXPECT_GT(pieces.piece_count(), 2u) << "the large text is a piece of its own";
    std::size_t largest = 0;
    for (std::size_t i = 0; i < pieces.piece_count(); ++i)
      largest = std::max(largest, pieces.piece(i).size());
    EXPECT_GE(largest, std::size_t{64} << 10);
    // Pieces once written out are freed.
    pieces.release_piece(0);
    EXPECT_EQ(pieces.piece(0), "");
    EXPECT_LT(pieces.size(), expected.size());
  }
  EXPECT_TRUE(is_raw_json_pieces(raw_json_pieces({bytes("[1,"), bytes("2]")})));
  EXPECT_EQ(dump(Json{{"a", raw_json_pieces({bytes("[1,"), bytes("2]")})}}), R"({"a":[1,2]})");
  EXPECT_EQ(dump_pretty(Json{{"a", raw_json_pieces({bytes("[1,"), bytes("2]")})}}), "{\n  \"a\": [1,2]\n}");
  EXPECT_FALSE(is_raw_json_pieces(Json::array({Json::binary({1})})));
}

// The size a reader counts before it holds a string's text is the size the writer writes:
// escapes, control bytes as \u00XX, ill-formed sequences as U+FFFD, whatever the bytes.
TEST(StringTextSize, IsTheLengthOfTheWrittenString) {
  const std::string cases[] = {
      "",
      "plain text",
      std::string("\x01\x02\x1f", 3),
      std::string(1, '\0'),
      "\n\t\r\b\f\"\\/",
      "é中😀",
      "\xff",
      "\xe2\x82",              // a character cut short
      "\xed\xa0\x80",          // a surrogate
      "\xf4\x90\x80\x80",      // past U+10FFFF
      "\xc0\xaf",              // overlong
      "abcdefg\x01hijklmnopq\xe4\xb8\xadrst\x80uvwxyz0123456789",
      std::string(100000, '\x01'),
  };
  for (const std::string& text : cases) {
    std::string written;
    write_string(written, text);
    EXPECT_EQ(string_text_size(text), written.size()) << written.substr(0, 60);
  }
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255), length(0, 70);
  for (int i = 0; i < 5000; ++i) {
    std::string text(static_cast<std::size_t>(length(random)), ' ');
    for (char& c : text) c = static_cast<char>(byte(random) % 3 == 0 ? byte(random) : 'a' + i % 26);
    std::string written;
    write_string(written, text);
    ASSERT_EQ(string_text_size(text), written.size()) << i;
  }
}

}  // namespace
}  // namespace halcyra::json
