/*
 * Real numbers to text in the shortest form that reads back exactly, sharing one template for
 * double and float.
 */
#include "number_text.h"

#include <charconv>

namespace yelt::engine {

namespace {

template <typename Real>
std::string shortest(Real value) {
  char out[64];
  // Without a format or precision, to_chars writes the shortest digits that parse back to the same
  // value.
  const auto written = std::to_chars(out, out + sizeof out, value);
  return std::string(out, written.ptr);
}

}  // namespace

std::string shortest_text(double value) { return shortest(value); }

std::string shortest_text(float value) { return shortest(value); }

}  // namespace yelt::engine
