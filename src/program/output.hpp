// What the command line writes to its standard output and error.
#pragma once

#include <string>
#include <string_view>

namespace halcyra::program {

// Writes the text whole to standard output (1) or standard error (2). A stream the reader
// closed is not this program's failure: the text is dropped.
void print(int fd, std::string_view text);

// Writes the message to standard error and ends the process with the fatal start-up code.
[[noreturn]] void fatal(const std::string& message);

}  // namespace halcyra::program
