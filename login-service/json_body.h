// The JSON bodies of the desktop's session requests.
#pragma once

#include <initializer_list>
#include <map>
#include <string>

#include "common/result.h"

namespace httplib {
struct Request;
}

namespace yelt::login_service {

// Longer bodies are refused before they are read.
inline constexpr size_t kMaxBodyBytes = 16 * 1024;

// The named members of a JSON object body sent as "application/json"; each
// must be a non-empty string. Other members are ignored; a name given twice
// is refused. The error is a short reason that quotes no value.
Result<std::map<std::string, std::string>> read_text_members(const httplib::Request& request,
                                                              std::initializer_list<const char*> names);

}  // namespace yelt::login_service
