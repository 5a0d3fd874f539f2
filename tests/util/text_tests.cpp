#include "util/base64.hpp"
#include "util/csv_field.hpp"
#include "util/error.hpp"
#include "util/quoted_head.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace halcyra::util {
namespace {

TEST(Split, KeepsEveryPieceBetweenSeparators) {
  struct Case {
    std::string_view text;
    char separator;
    std::vector<std::string_view> pieces;
  };
  const Case cases[] = {
      {"", ',', {""}},
      {"a", ',', {"a"}},
      {"a,,b", ',', {"a", "", "b"}},
      {",a,", ',', {"", "a", ""}},
      {"one\ntwo\n", '\n', {"one", "two", ""}},
      {"x\r\ny", '\n', {"x\r", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text, c.separator), c.pieces) << c.text;
}

TEST(UnicodeLower, LowersEachCharacterAndReplacesBrokenBytes) {
  EXPECT_EQ(unicode_lower("ABC déF ÄÖÜ ΣΑΣ"), "abc déf äöü σασ");
  EXPECT_EQ(unicode_lower("A\xff"
                          "B"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_TRUE(is_unicode_upper(U'Ä'));
  EXPECT_FALSE(is_unicode_upper(U'ä'));
  EXPECT_EQ(unicode_lower_char(U'Z'), U'z');
}

TEST(Utf8Prefix, CutsWithinTheLimitAtACharacterBoundary) {
  struct Case {
    std::string_view text;
    std::size_t max;
    std::string_view prefix;
  };
  const Case cases[] = {
      {"refused", 16, "refused"},
      {"refused", 7, "refused"},
      {"refused", 3, "ref"},
      {"ab\xE6\x8B\x92", 4, "ab"},               // a three-byte character, cut after two bytes
      {"ab\xE6\x8B\x92", 3, "ab"},               // after one
      {"ab\xE6\x8B\x92x", 5, "ab\xE6\x8B\x92"},  // it ends at the limit
      {"\xF0\x9F\x98\x80z", 3, ""},              // a four-byte character, cut after three
      {"\xF0\x9F\x98\x80z", 4, "\xF0\x9F\x98\x80"},
      {"a\x80\x80\x80\x80z", 4, "a\x80\x80\x80"},  // bytes that are not UTF-8: cut as they stand
      {"", 0, ""},
      {"x", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_prefix(c.text, c.max), c.prefix) << c.text << " within " << c.max;
    EXPECT_TRUE(!is_valid_utf8(c.text) || is_valid_utf8(utf8_prefix(c.text, c.max)));
  }
}

TEST(Utf8Validity, BadBytesAnywhereInLongAsciiRuns) {
  // Long enough that the bad byte falls inside, between and after the 32-byte ASCII steps.
  const std::string ascii(101, 'a');
  struct Case {
    std::string inserted;
    bool valid;
  } cases[] = {{"", true},          {"\xC3\xA9", true},     {"\xE2\x82\xAC", true},
               {"\xF0\x9F\x98\x80", true}, {"\xEF\xBF\xBD", true}, {"\x80", false},
               {"\xC3", false},    {"\xE2\x82", false},    {"\xFF", false},
               {"\xC0\xAF", false}, {"\xED\xA0\x80", false}};
  for (const auto& c : cases)
    for (std::size_t at = 0; at <= ascii.size(); ++at) {
      std::string text = ascii;
      text.insert(at, c.inserted);
      EXPECT_EQ(is_valid_utf8(text), c.valid) << at << " " << c.inserted.size();
      // The lossy conversion keeps valid text as it is and replaces only the bad bytes.
      std::string converted = to_valid_utf8(text);
      EXPECT_TRUE(is_valid_utf8(converted)) << at << " " << c.inserted.size();
      if (c.valid) {
        EXPECT_EQ(converted, text);
      } else {
        EXPECT_NE(converted.find("\xEF\xBF\xBD"), std::string::npos);
        EXPECT_EQ(converted.substr(0, at), ascii.substr(0, at));
      }
    }
}

TEST(TextLinesAndIntegers, EdgeCases) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(split_text_lines(""), Lines{});
  EXPECT_EQ(split_text_lines("a\r\nb\n"), (Lines{"a", "b"}));
  EXPECT_EQ(split_text_lines("\n\nc"), (Lines{"", "", "c"}));
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {{"0", 0},   {"+7", 7},  {"-12", -12}, {"9223372036854775807", INT64_MAX},
               {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", std::nullopt},
               {"", std::nullopt}, {"-", std::nullopt}, {"+-5", std::nullopt},
               {" 5", std::nullopt}, {"1e3", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_int64(c.text), c.value) << c.text;
  struct UnsignedCase {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  } unsigned_cases[] = {{"0", 0, 0},
                        {"+65535", 65535, 65535},
                        {"65536", 65535, std::nullopt},
                        {"7", 5, std::nullopt},
                        {"4294967295", UINT32_MAX, UINT32_MAX},
                        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
                        {"18446744073709551616", UINT64_MAX, std::nullopt},
                        {"99999999999999999999", UINT64_MAX, std::nullopt},
                        {"", 10, std::nullopt},
                        {"+", 10, std::nullopt},
                        {"-1", 10, std::nullopt},
                        {"1 ", 10, std::nullopt}};
  for (const auto& c : unsigned_cases)
    EXPECT_EQ(parse_decimal_uint64(c.text, c.max), c.value) << c.text << " max " << c.max;
}

TEST(DecimalDigits, DigitsOnlyWithoutASignUpToTheLargestAllowed) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  } cases[] = {{"0", 0, 0},
               {"007", 10, 7},
               {"18446744073709551615", UINT64_MAX, UINT64_MAX},
               {"18446744073709551616", UINT64_MAX, std::nullopt},
               {"11", 10, std::nullopt},
               {"", 10, std::nullopt},
               {"+1", 10, std::nullopt},
               {"-1", 10, std::nullopt},
               {" 1", 10, std::nullopt},
               {"1 ", 10, std::nullopt},
               {"1.0", 10, std::nullopt}};
  for (const auto& c : cases)
    EXPECT_EQ(parse_decimal_digits(c.text, c.max), c.value) << c.text << " max " << c.max;
}

TEST(FloatingPoint, DecimalFormsAndWordsBeyondTheRangeRefusedOrRounded) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr std::optional<double> kNone;
  struct Case {
    const char* text;
    std::optional<double> refused;  // BeyondRange::refuse
    std::optional<double> rounded;  // BeyondRange::round
  } cases[] = {{"0", 0.0, 0.0},
               {"1.5", 1.5, 1.5},
               {"+1.5", 1.5, 1.5},
               {"-1.5", -1.5, -1.5},
               {".5", 0.5, 0.5},
               {"5.", 5.0, 5.0},
               {"-.5", -0.5, -0.5},
               {"1e5", 1e5, 1e5},
               {"2.5E-3", 2.5e-3, 2.5e-3},
               {"1e+2", 100.0, 100.0},
               {"007", 7.0, 7.0},
               {"inf", kInf, kInf},
               {"-Infinity", -kInf, -kInf},
               {"+INF", kInf, kInf},
               {"nan", kNan, kNan},
               {"NaN", kNan, kNan},
               {"1e400", kNone, kInf},
               {"-1e400", kNone, -kInf},
               {"1e-400", kNone, 0.0},
               {"", kNone, kNone},
               {"+", kNone, kNone},
               {"-", kNone, kNone},
               {".", kNone, kNone},
               {"+-5", kNone, kNone},
               {"--5", kNone, kNone},
               {"++5", kNone, kNone},
               {" 5", kNone, kNone},
               {"5 ", kNone, kNone},
               {"5e", kNone, kNone},
               {"e5", kNone, kNone},
               {"1,5", kNone, kNone},
               {"0x10", kNone, kNone},
               {"nan(1)", kNone, kNone},
               {"infinit", kNone, kNone},
               {"infinityy", kNone, kNone},
               {"1.5x", kNone, kNone}};
  auto same = [](std::optional<double> a, std::optional<double> b) {
    if (!a || !b) return !a && !b;
    if (std::isnan(*a) || std::isnan(*b)) return std::isnan(*a) && std::isnan(*b);
    return *a == *b && std::signbit(*a) == std::signbit(*b);
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same(parse_double(c.text), c.refused)) << c.text;
    EXPECT_TRUE(same(parse_double(c.text, BeyondRange::round), c.rounded)) << c.text;
  }
  // Just below the smallest normal double still reads as a value, past the smallest
  // subnormal only when rounded.
  EXPECT_GT(parse_double("1e-320", BeyondRange::round).value_or(0), 0.0);
  EXPECT_TRUE(std::signbit(parse_double("-nan").value_or(0)));
}

TEST(HexIntegers, DigitsOfEitherCaseUpToTheLargestAllowed) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  } cases[] = {{"0", 0, 0},
               {"ff", 255, 255},
               {"FF", 255, 255},
               {"1aB2", UINT64_MAX, 0x1AB2},
               {"100", 255, std::nullopt},
               {"7fffffff", UINT32_MAX, 0x7FFFFFFF},
               {"ffffffffffffffff", UINT64_MAX, UINT64_MAX},
               {"10000000000000000", UINT64_MAX, std::nullopt},
               {"", 255, std::nullopt},
               {"0x1f", 255, std::nullopt},
               {"+1", 255, std::nullopt},
               {"-1", 255, std::nullopt},
               {"1g", 255, std::nullopt},
               {" a", 255, std::nullopt}};
  for (const auto& c : cases)
    EXPECT_EQ(parse_hex_uint64(c.text, c.max), c.value) << c.text << " max " << c.max;
}

TEST(Ports, OneToFiveDigitsNamingAPortAndZeroOnlyWhereAllowed) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;       // zero refused
    std::optional<std::uint16_t> with_zero;  // zero allowed
  } cases[] = {{"80", 80, 80},
               {"1", 1, 1},
               {"65535", 65535, 65535},
               {"08080", 8080, 8080},
               {"0", std::nullopt, 0},
               {"00000", std::nullopt, 0},
               {"65536", std::nullopt, std::nullopt},
               {"99999", std::nullopt, std::nullopt},
               {"000080", std::nullopt, std::nullopt},  // six digits
               {"", std::nullopt, std::nullopt},
               {"+80", std::nullopt, std::nullopt},
               {"-1", std::nullopt, std::nullopt},
               {"-0", std::nullopt, std::nullopt},
               {" 80", std::nullopt, std::nullopt},
               {"80 ", std::nullopt, std::nullopt},
               {"8o", std::nullopt, std::nullopt},
               {"http", std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_port(c.text), c.port) << c.text;
    EXPECT_EQ(parse_port(c.text, true), c.with_zero) << c.text;
  }
}

TEST(IntegerSettings, SignedDecimalWithinTheRangeBlanksAroundIgnored) {
  struct Case {
    const char* text;
    std::int64_t min, max;
    std::optional<std::int64_t> value;
  } cases[] = {{"30", 1, 100, 30},
               {" 30", 1, 100, 30},
               {"30 \n", 1, 100, 30},
               {"\t+30\t", 1, 100, 30},
               {"-5", -10, 10, -5},
               {"0", 0, 65535, 0},
               {"007", 0, 10, 7},
               {"1", 1, 100, 1},
               {"100", 1, 100, 100},
               {"0", 1, 100, std::nullopt},
               {"101", 1, 100, std::nullopt},
               {"-5", 0, 10, std::nullopt},
               {"9223372036854775807", 1, INT64_MAX, INT64_MAX},
               {"9223372036854775808", 1, INT64_MAX, std::nullopt},
               {"-9223372036854775808", INT64_MIN, 0, INT64_MIN},
               {"", 0, 10, std::nullopt},
               {"   ", 0, 10, std::nullopt},
               {"+", 0, 10, std::nullopt},
               {"+-3", -10, 10, std::nullopt},
               {"3 0", 0, 100, std::nullopt},
               {"3s", 0, 100, std::nullopt},
               {"1e3", 0, 10000, std::nullopt},
               {"2.5", 0, 10, std::nullopt},
               {"0x10", 0, 100, std::nullopt},
               {"\u30005", 0, 10, std::nullopt}};  // an ideographic space is no blank
  for (const auto& c : cases)
    EXPECT_EQ(parse_integer_setting(c.text, c.min, c.max), c.value)
        << "'" << c.text << "' in " << c.min << ".." << c.max;
}

TEST(IntegerSettings, FromTheEnvironmentNoneWhenUnset) {
  const char* name = "HALCYRA_TEXT_TESTS_SETTING";
  ::unsetenv(name);
  EXPECT_EQ(integer_setting_from_env(name, 0, 10), std::nullopt);
  ::setenv(name, "", 1);
  EXPECT_EQ(integer_setting_from_env(name, 0, 10), std::nullopt);
  ::setenv(name, " 7 ", 1);
  EXPECT_EQ(integer_setting_from_env(name, 0, 10), 7);
  ::setenv(name, "11", 1);
  EXPECT_EQ(integer_setting_from_env(name, 0, 10), std::nullopt);
  ::unsetenv(name);
}

TEST(CsvField, QuotedOnlyWhenItHoldsTheSeparatorAQuoteOrALineBreak) {
  struct Case {
    std::string_view field;
    char separator;
    const char* written;
  } cases[] = {{"plain", ',', "plain"},
               {"", ',', ""},
               {"a,b", ',', "\"a,b\""},
               {"a;b", ',', "a;b"},
               {"a;b", ';', "\"a;b\""},
               {"a,b", ';', "a,b"},
               {"say \"hi\"", ',', "\"say \"\"hi\"\"\""},
               {"two\nlines", ',', "\"two\nlines\""},
               {"cr\r", '\t', "\"cr\r\""},
               {" spaced ", ',', " spaced "}};
  for (const auto& c : cases) {
    std::string out = "x=";
    append_csv_field(out, c.field, c.separator);
    EXPECT_EQ(out, std::string("x=") + c.written) << c.field;
  }
}

TEST(HexEncodeBytes, AppendsTwoLowerCaseDigitsPerByte) {
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"", "prefix:"},
      {std::string("\x00\x0f\xab", 3), "prefix:000fab"},
      {"\xff\x10\x09 ", "prefix:ff100920"},
      // the MD5 digest of the empty text
      {std::string("\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80\x09\x98\xec\xf8\x42\x7e", 16),
       "prefix:d41d8cd98f00b204e9800998ecf8427e"},
  };
  for (const auto& [bytes, expected] : cases) {
    std::string out = "prefix:";
    hex_encode_bytes(bytes, out);
    EXPECT_EQ(out, expected);
  }
}

}  // namespace
}  // namespace halcyra::util

namespace halcyra::util {
namespace {

TEST(Base64, RoundTripsEveryLengthAndEveryByte) {
  std::string bytes;
  for (int i = 0; i < 600; ++i) bytes += static_cast<char>((i * 131 + 7) & 0xFF);
  for (std::size_t n = 0; n <= bytes.size(); n += (n < 20 ? 1 : 37)) {
    std::string_view piece(bytes.data(), n);
    std::string text = base64_encode(piece);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(base64_decode(text), piece) << n;
  }
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_encode("a"), "YQ==");
  EXPECT_EQ(base64_decode("+/+/"), "\xFB\xFF\xBF");
}

TEST(Base64, RefusesWhatIsNotCanonical) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"YW*=", "Invalid symbol 42, offset 2."},
      {"YWJhYWJh*", "Invalid symbol 42, offset 8."},  // past the whole groups
      {"YWJh Y", "Invalid symbol 32, offset 4."},
      {"YQ=a", "Invalid symbol 61, offset 2."},
      {"YWJhY", "Invalid input length: 5"},
      {"YWI", "Invalid padding"},
      {"YQ=", "Invalid padding"},
      {"YWJ=", "Invalid last symbol 74, offset 2."},
      {"YR==", "Invalid last symbol 82, offset 1."},
  };
  for (const auto& c : cases) {
    try {
      base64_decode(c.text);
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.text;
    }
  }
}

// A peer's text in our errors: whole when short, else a head not cutting a character and the
// whole length.
TEST(QuotedHead, KeepsShortTextsAndCutsLongOnesAtACharacter) {
  EXPECT_EQ(quoted_head("ERR no such key"), "ERR no such key");
  EXPECT_EQ(quoted_head(std::string(1024, 'a')), std::string(1024, 'a'));
  EXPECT_EQ(quoted_head(std::string(1025, 'a')), std::string(1024, 'a') + "… (1025 bytes)");
  EXPECT_EQ(quoted_head("ab中文", 4), "ab… (8 bytes)");
  const std::string huge(std::size_t{100} << 20, 'x');
  EXPECT_EQ(quoted_head(huge).size(), 1024 + std::string("… (104857600 bytes)").size());
}

}  // namespace
}  // namespace halcyra::util
