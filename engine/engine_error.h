// How engine work fails: one line for standard error and the result record.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace yelt::engine {

// A conversion or probe that cannot go on; what() is the one-line reason.
class EngineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The request or the command line cannot be understood; no input was touched.
class RequestError : public EngineError {
 public:
  using EngineError::EngineError;
};

// The run was asked to stop (a signal); nothing it wrote may stay claimed.
class StopRequested : public std::runtime_error {
 public:
  StopRequested() : std::runtime_error("conversion stopped by signal") {}
};

// Called with a percent in [0,100] and a short message; answers false once the
// run must stop.
using ProgressFn = std::function<bool(double percent, const std::string& message)>;

// Reports progress and throws StopRequested when the run must stop.
inline void report_or_stop(const ProgressFn& progress, double percent, const std::string& message) {
  if (progress && !progress(percent, message)) throw StopRequested();
}

}  // namespace yelt::engine
