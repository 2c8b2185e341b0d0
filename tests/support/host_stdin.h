// The test process's own standard input made something a child must not
// read: a child that inherited it instead of the null device shows it.
#pragma once

#include <filesystem>

namespace yelt::testing {

// For the life of the object descriptor 0 is the reading end of a pipe, as
// when the host was started from a pipeline.
class PipeAsHostStdin {
 public:
  PipeAsHostStdin();
  ~PipeAsHostStdin();
  PipeAsHostStdin(const PipeAsHostStdin&) = delete;
  PipeAsHostStdin& operator=(const PipeAsHostStdin&) = delete;

 private:
  int saved_ = -1;
  int write_end_ = -1;
};

// Writes an executable script that prints {"stdin":"<where descriptor 0 leads>"}.
void write_stdin_reporter(const std::filesystem::path& path);

}  // namespace yelt::testing
