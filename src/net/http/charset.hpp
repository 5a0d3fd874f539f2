// Response bodies as text: the charset of the Content-Type by the WHATWG labels.
#pragma once

#include <string>
#include <string_view>

namespace halcyra::net::http {

// Decodes a body by the charset of its Content-Type by the WHATWG decode algorithm: a
// byte-order mark wins and is removed, an unknown or missing label means UTF-8, malformed
// sequences become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace halcyra::net::http
