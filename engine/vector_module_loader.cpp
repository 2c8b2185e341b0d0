/*
 * Opens the vector module once per process and looks up its entry function. The module is taken
 * from the running program's directory, found through /proc/self/exe, or from the current
 * directory when that link cannot be read. call_once keeps the outcome, so every later call
 * returns the same module or throws the same message, and a failed load is never retried.
 */
#include <dlfcn.h>

#include <mutex>

#include "vector/vector_module.h"

namespace yelt::engine::vector {
namespace fs = std::filesystem;

const VectorModule& vector_module() {
  static const VectorModule* module = nullptr;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    const fs::path file = (ec ? fs::path(".") : self.parent_path()) / kVectorModuleFile;
    // Its references to the engine's own code resolve against the program.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* reason = dlerror();
      failure = std::string("the vector converter cannot be loaded: ") + (reason ? reason : kVectorModuleFile);
      return;
    }
    using Entry = const VectorModule* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, kVectorModuleEntry));
    if (entry == nullptr) {
      failure = std::string("the vector converter ") + kVectorModuleFile + " is not one";
      return;
    }
    module = entry();
  });
  if (module == nullptr) throw EngineError(failure);
  return *module;
}

}  // namespace yelt::engine::vector
