// libgumbo, loaded the first time a page is parsed: most runs never parse HTML. These
// definitions stand in for the functions html.cpp calls; without the library a parse answers
// null and the layer reports it.
#include <gumbo.h>

#include "platform/libraries/lazy_forward.hpp"

HALCYRA_LAZY_LIBRARY("libgumbo.so.1")

extern "C" {

HALCYRA_FORWARD(lib(), GumboOutput*, gumbo_parse_with_options,
                (const GumboOptions* options, const char* buffer, size_t length),
                (options, buffer, length), nullptr)
HALCYRA_FORWARD(lib(), const char*, gumbo_normalized_tagname, (GumboTag tag), (tag), "")

}  // extern "C"
