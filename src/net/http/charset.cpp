#include "net/http/charset.hpp"

#include <initializer_list>

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::net::http {

namespace {

// The WHATWG encodings: canonical name, the converter name ICU knows, and every label.
struct Entry {
  const char* name;
  const char* converter;
  std::initializer_list<const char*> labels;
};

const Entry kEncodings[] = {
    {"UTF-8", "UTF-8",
     {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
    {"IBM866", "ibm-866", {"866", "cp866", "csibm866", "ibm866"}},
    {"ISO-8859-2", "ISO-8859-2",
     {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
      "iso_8859-2:1987", "l2", "latin2"}},
    {"ISO-8859-3", "ISO-8859-3",
     {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
      "iso_8859-3:1988", "l3", "latin3"}},
    {"ISO-8859-4", "ISO-8859-4",
     {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
      "iso_8859-4:1988", "l4", "latin4"}},
    {"ISO-8859-5", "ISO-8859-5",
     {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
      "iso_8859-5", "iso_8859-5:1988"}},
    {"ISO-8859-6", "ISO-8859-6",
     {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
      "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
      "iso_8859-6", "iso_8859-6:1987"}},
    {"ISO-8859-7", "ISO-8859-7",
     {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
      "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
    {"ISO-8859-8", "ISO-8859-8",
     {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
      "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
    {"ISO-8859-8-I", "ISO-8859-8", {"csiso88598i", "iso-8859-8-i", "logical"}},
    {"ISO-8859-10", "ISO-8859-10",
     {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
    {"ISO-8859-13", "ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
    {"ISO-8859-14", "ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
    {"ISO-8859-15", "ISO-8859-15",
     {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
    {"ISO-8859-16", "ISO-8859-16", {"iso-8859-16"}},
    {"KOI8-R", "KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
    {"KOI8-U", "KOI8-U", {"koi8-ru", "koi8-u"}},
    {"macintosh", "macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
    {"windows-874", "windows-874",
     {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
    {"windows-1250", "windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
    {"windows-1251", "windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
    {"windows-1252", "windows-1252",
     {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
      "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
      "us-ascii", "windows-1252", "x-cp1252"}},
    {"windows-1253", "windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
    {"windows-1254", "windows-1254",
     {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
      "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
    {"windows-1255", "windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
    {"windows-1256", "windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
    {"windows-1257", "windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
    {"windows-1258", "windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
    {"x-mac-cyrillic", "x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
    {"GBK", "GBK",
     {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
      "iso-ir-58", "x-gbk"}},
    {"gb18030", "gb18030", {"gb18030"}},
    {"Big5", "windows-950-2000", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
    {"EUC-JP", "EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
    {"ISO-2022-JP", "ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
    {"Shift_JIS", "Shift_JIS",
     {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
      "x-sjis"}},
    {"EUC-KR", "windows-949",
     {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
      "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
    {"UTF-16BE", "UTF-16BE", {"unicodefffe", "utf-16be"}},
    {"UTF-16LE", "UTF-16LE",
     {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
};

const Entry* entry_for_label(std::string_view label) {
  for (const auto& entry : kEncodings)
    for (const char* l : entry.labels)
      if (label == l) return &entry;
  return nullptr;
}

const char* encoding_for_label(const std::string& label) {
  const Entry* entry = entry_for_label(label);
  return entry ? entry->converter : nullptr;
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

bool body_is_its_text(std::string_view body, std::string_view content_type) {
  if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") return false;
  if (body.size() >= 2 && (body.substr(0, 2) == "\xFF\xFE" || body.substr(0, 2) == "\xFE\xFF"))
    return false;
  const char* converter = encoding_for_label(charset_label(content_type));
  if (converter && std::string_view(converter) != "UTF-8") return false;
  return util::is_valid_utf8(body);
}

}  // namespace halcyra::net::http

namespace halcyra::net::http {

namespace {

std::string_view trim_ascii_whitespace(std::string_view text) {
  const char* blanks = " \t\n\f\r";
  std::size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

struct Converter {
  UConverter* conv = nullptr;
  ~Converter() {
    if (conv) ucnv_close(conv);
  }
};

bool open_strict(Converter& c, const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  c.conv = ucnv_open(name, &status);
  if (U_FAILURE(status) || !c.conv) return false;
  ucnv_setToUCallBack(c.conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  ucnv_setFromUCallBack(c.conv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  return U_SUCCESS(status);
}

}  // namespace

std::optional<TextEncoding> text_encoding_for_label(std::string_view label) {
  std::string lower = util::to_ascii_lower(trim_ascii_whitespace(label));
  const Entry* entry = entry_for_label(lower);
  if (!entry) return std::nullopt;
  return TextEncoding{entry->name, entry->converter};
}

std::optional<std::string> decode_text_strict(std::string_view bytes,
                                              const TextEncoding& encoding) {
  if (encoding.name == "UTF-8") {
    if (!util::is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  if (bytes.size() > 0x3FFFFFFF) return std::nullopt;
  Converter c;
  if (!open_strict(c, encoding.converter))
    throw util::Error("无法加载编码 " + std::string(encoding.name));
  std::u16string wide(bytes.size() * 2 + 16, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = ucnv_toUChars(c.conv, wide.data(), static_cast<int32_t>(wide.size()),
                                 bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(static_cast<std::size_t>(length) * 3 + 4, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &out_length,
                     reinterpret_cast<const UChar*>(wide.data()), length, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

std::optional<std::string> encode_text_strict(std::string_view text, const TextEncoding& encoding) {
  // The Encoding Standard has no UTF-16 encoder: those labels encode as UTF-8.
  if (encoding.name == "UTF-8" || encoding.name == "UTF-16LE" || encoding.name == "UTF-16BE")
    return std::string(text);
  if (text.size() > 0x3FFFFFFF) return std::nullopt;
  std::u16string wide(text.size() + 16, u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(wide.data()), static_cast<int32_t>(wide.size()),
                       &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
  if (U_FAILURE(status)) return std::nullopt;
  Converter c;
  if (!open_strict(c, encoding.converter))
    throw util::Error("无法加载编码 " + std::string(encoding.name));
  std::string out(static_cast<std::size_t>(length) * 4 + 16, '\0');
  status = U_ZERO_ERROR;
  int32_t written = ucnv_fromUChars(c.conv, out.data(), static_cast<int32_t>(out.size()),
                                    reinterpret_cast<const UChar*>(wide.data()), length, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace halcyra::net::http
