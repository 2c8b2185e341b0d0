// Real numbers as outputs write them: the shortest text that reads back as the
// very same number, so that nothing is lost on the way (15 significant digits
// turn the largest double into infinity and cut π short).
#pragma once

#include <string>

namespace yelt::engine {

// "0.1", "3.141592653589793", "1.7976931348623157e+308"; nan, inf and -inf
// for what is not finite.
std::string shortest_text(double value);

// The shortest text that reads back as the same single-precision number.
std::string shortest_text(float value);

}  // namespace yelt::engine
