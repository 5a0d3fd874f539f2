// The namespaces a Word part's elements come in, Transitional and Strict alike.
#pragma once

#include <string_view>

#include "platform/system/xml_stream.hpp"

namespace halcyra::rpa {

inline constexpr std::string_view kWordMain =
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr std::string_view kWordStrict = "http://purl.oclc.org/ooxml/wordprocessingml/main";
inline constexpr std::string_view kCompatibility =
    "http://schemas.openxmlformats.org/markup-compatibility/2006";

// Whether the element the stream stands on is one of WordprocessingML's.
inline bool in_word_namespace(const platform::XmlStream& xml) {
  std::string_view uri = xml.namespace_uri();
  return uri == kWordMain || uri == kWordStrict;
}

}  // namespace halcyra::rpa
