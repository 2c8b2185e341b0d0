// Blank tests and trimming by the Unicode White_Space property, so that an
// ideographic or no-break space counts as blank like an ASCII one.
#pragma once

#include <string>
#include <string_view>

namespace yelt {

// True when the text is empty or holds only white space.
bool is_blank_text(std::string_view text);

// The text without white space at either end.
std::string trim_white_space(std::string_view text);

}  // namespace yelt
