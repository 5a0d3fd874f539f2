// Writing one CSV field, the quoting every CSV writer of the back end shares (the table
// library's writer, the crawler's output files).
#pragma once

#include <string>
#include <string_view>

namespace halcyra::util {

// Appends the field bare, or in double quotes with inner quotes doubled when it holds the
// separator, a double quote, CR or LF (RFC 4180).
void append_csv_field(std::string& out, std::string_view field, char separator = ',');

}  // namespace halcyra::util
