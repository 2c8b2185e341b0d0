// What the vector module answers when the engine program opens it.
#include "vector_conversion.h"
#include "vector_module.h"

extern "C" __attribute__((visibility("default"))) const yelt::engine::vector::VectorModule* yelt_vector_module() {
  static const yelt::engine::vector::VectorModule module{&yelt::engine::vector::convert, &yelt::engine::vector::probe};
  return &module;
}
