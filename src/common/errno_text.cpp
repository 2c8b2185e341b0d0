#include "common/errno_text.h"

#include <cstring>

namespace yelt {

std::string errno_text(int err) {
  // The GNU form is safe on every thread; it may answer a static text instead of the buffer.
  char buffer[256];
  return ::strerror_r(err, buffer, sizeof buffer);
}

}  // namespace yelt
