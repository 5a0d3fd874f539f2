// Response bodies as text: the charset of the Content-Type by the WHATWG labels.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halcyra::net::http {

// Decodes a body by the charset of its Content-Type by the WHATWG decode algorithm: a
// byte-order mark wins and is removed, an unknown or missing label means UTF-8, malformed
// sequences become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);
// Whether decode_body_text would answer the body itself (UTF-8 by its label, no byte-order
// mark, well formed), so a caller may take the body over as its text.
bool body_is_its_text(std::string_view body, std::string_view content_type);

// An encoding of the WHATWG table: its canonical name ("UTF-8", "GBK", "Shift_JIS") for messages.
struct TextEncoding {
  std::string_view name;
  const char* converter;
};
// The encoding a label names (ASCII case and surrounding ASCII white space ignored), or none.
std::optional<TextEncoding> text_encoding_for_label(std::string_view label);
// Strict decoding to UTF-8 (no byte-order mark handling): none at the first malformed sequence.
std::optional<std::string> decode_text_strict(std::string_view bytes, const TextEncoding& encoding);
// Strict encoding of UTF-8 text: none when a character has no form in the encoding. The UTF-16
// encodings give UTF-8, as the Encoding Standard's encoders do. Both throw util::Error when the
// converter cannot be loaded.
std::optional<std::string> encode_text_strict(std::string_view text, const TextEncoding& encoding);

}  // namespace halcyra::net::http
