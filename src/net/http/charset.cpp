#include "net/http/charset.hpp"

#include <initializer_list>

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include "util/text.hpp"

namespace halcyra::net::http {

namespace {

// WHATWG encoding labels to the converter names ICU knows. UTF-8 is decoded by ourselves.
const char* encoding_for_label(std::string label) {
  struct Entry {
    const char* converter;
    std::initializer_list<const char*> labels;
  };
  static const Entry kTable[] = {
      {"UTF-8",
       {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
      {"UTF-16LE",
       {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
      {"UTF-16BE", {"unicodefffe", "utf-16be"}},
      {"windows-1252",
       {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
        "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
        "us-ascii", "windows-1252", "x-cp1252"}},
      {"ISO-8859-2",
       {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "l2",
        "latin2"}},
      {"ISO-8859-5",
       {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
        "iso_8859-5"}},
      {"ISO-8859-7",
       {"greek", "greek8", "iso-8859-7", "iso8859-7", "iso88597", "iso_8859-7", "sun_eu_greek"}},
      {"ISO-8859-15",
       {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
      {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
      {"KOI8-U", {"koi8-ru", "koi8-u"}},
      {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
      {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
      {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
      {"windows-1254",
       {"cp1254", "windows-1254", "x-cp1254", "iso-8859-9", "latin5", "l5", "iso8859-9"}},
      {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
      {"windows-874", {"dos-874", "iso-8859-11", "tis-620", "windows-874"}},
      {"GBK",
       {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
        "iso-ir-58", "x-gbk"}},
      {"gb18030", {"gb18030"}},
      {"windows-950-2000", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
      {"Shift_JIS",
       {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
        "x-sjis"}},
      {"windows-949",
       {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
        "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
  };
  for (const auto& entry : kTable)
    for (const char* l : entry.labels)
      if (label == l) return entry.converter;
  return nullptr;
}

std::string charset_label(std::string_view content_type) {
  std::string lower = util::to_ascii_lower(content_type);
  auto at = lower.find("charset=");
  while (at != std::string::npos && at > 0 && lower[at - 1] != ';' && lower[at - 1] != ' ' &&
         lower[at - 1] != '\t')
    at = lower.find("charset=", at + 1);
  if (at == std::string::npos) return {};
  std::string value = lower.substr(at + 8);
  auto end = value.find(';');
  if (end != std::string::npos) value.resize(end);
  auto trim = [](std::string s) {
    std::size_t b = s.find_first_not_of(" \t\"'"), e = s.find_last_not_of(" \t\"'");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  };
  return trim(value);
}

std::string decode_with(const char* converter, std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(converter, &status);
  if (U_FAILURE(status)) return util::to_valid_utf8(bytes);
  std::u16string wide(bytes.size() * 2 + 16, u'\0');
  int32_t length = ucnv_toUChars(conv, wide.data(), int32_t(wide.size()), bytes.data(),
                                 int32_t(bytes.size()), &status);
  ucnv_close(conv);
  if (U_FAILURE(status)) return util::to_valid_utf8(bytes);
  std::string out(std::size_t(length) * 3 + 4, '\0');
  int32_t out_length = 0;
  UErrorCode to8 = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), int32_t(out.size()), &out_length,
                     reinterpret_cast<const UChar*>(wide.data()), length, 0xFFFD, nullptr, &to8);
  out.resize(std::size_t(out_length));
  return out;
}

}  // namespace

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF")
    return util::to_valid_utf8(body.substr(3));
  if (body.size() >= 2 && body.substr(0, 2) == "\xFF\xFE")
    return decode_with("UTF-16LE", body.substr(2));
  if (body.size() >= 2 && body.substr(0, 2) == "\xFE\xFF")
    return decode_with("UTF-16BE", body.substr(2));
  const char* converter = encoding_for_label(charset_label(content_type));
  if (!converter || std::string_view(converter) == "UTF-8") return util::to_valid_utf8(body);
  return decode_with(converter, body);
}

}  // namespace halcyra::net::http
