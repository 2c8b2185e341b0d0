// The system's text for an error number.
#pragma once

#include <string>

namespace yelt {

std::string errno_text(int err);

}  // namespace yelt
