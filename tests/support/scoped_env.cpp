/*
 * The constructor saves the variable's prior value before changing it, and the destructor puts
 * that value back, or unsets the variable if it had none.
 */
#include "support/scoped_env.h"

#include <cstdlib>

namespace yelt::testing {

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) previous_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace yelt::testing
