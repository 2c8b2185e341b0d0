// Text as XML 1.0 can hold it: one reader refusing a single character loses the whole document.
#pragma once

#include <string>
#include <string_view>

namespace yelt::engine::vector {

// Appends `text` with & < > " and carriage returns escaped. What XML 1.0 cannot hold (bytes that are not UTF-8, control characters
// other than tab, line feed and carriage return, U+FFFE and U+FFFF) becomes U+FFFD; answers whether any did.
bool append_xml_text(std::string& out, std::string_view text);

// `text` with what XML cannot hold made U+FFFD, unescaped: how a name is shown in a message.
std::string xml_safe_text(std::string_view text);

// `text` as an XML id (a name without colons): every character a name cannot hold becomes "_", and one that
// cannot begin a name gets "_" before it. Never empty.
std::string xml_id(std::string_view text);

}  // namespace yelt::engine::vector
