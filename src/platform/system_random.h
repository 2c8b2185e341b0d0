// The system random source (getrandom), with a seam for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "common/result.h"

namespace yelt {

// Fills `out` completely or fails with the system's reason.
Status fill_random(std::span<uint8_t> out);

// Tests: every call of fill_random is answered by `source` until the guard ends.
class ScriptedRandomForTesting {
 public:
  explicit ScriptedRandomForTesting(std::function<void(std::span<uint8_t>)> source);
  ~ScriptedRandomForTesting();
  ScriptedRandomForTesting(const ScriptedRandomForTesting&) = delete;
  ScriptedRandomForTesting& operator=(const ScriptedRandomForTesting&) = delete;
};

}  // namespace yelt
