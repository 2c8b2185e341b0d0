// yelt-cli: the conversion engine the host runs once per job attempt.
#include <string>
#include <vector>

#include "commands.h"

int main(int argc, char** argv) {
  return yelt::engine::run_command_line(std::vector<std::string>(argv + 1, argv + argc));
}
