// The Word kinds: tables read out of a .docx, text replaced in it, a hyperlink paragraph
// appended, and conversion through LibreOffice. The document is read whole through the archive
// layer and written back as a new package that replaces it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

// wordReadTables, wordReplace, wordAddHyperlink, wordConvert; none for another kind.
std::optional<RpaNodeOutput> rpa_word_nodes(RpaExecutionContext& context, const RpaNode& node);

}  // namespace halcyra::rpa
