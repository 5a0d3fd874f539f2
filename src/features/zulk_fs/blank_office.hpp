// Blank Word, Excel and PowerPoint documents built in memory, for new files created from
// the explorer.
#pragma once

#include <string>

namespace halcyra::zulk_fs {

// Each answers the bytes of a new, empty document (a zip package); they write no file.
std::string blank_docx_bytes();
std::string blank_xlsx_bytes();
std::string blank_pptx_bytes();

}  // namespace halcyra::zulk_fs
