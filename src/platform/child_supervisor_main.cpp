// yelt-child-supervisor: started by the host for every child that must die
// with it (see supervised_spawn.h).
#include "platform/supervised_spawn.h"

#if defined(YELT_SUPERVISOR_WITHOUT_LIBC)
// Built without the C library: the kernel's initial stack holds the argument
// count, the arguments, a null, the environment.
extern "C" [[noreturn]] void yelt_supervisor_entry(long* stack) {
  const int argc = static_cast<int>(stack[0]);
  char** argv = reinterpret_cast<char**>(stack + 1);
  yelt::supervised::supervisor_main(argc, argv, argv + argc + 1);
}

__asm__(
    ".text\n"
    ".globl _start\n"
    ".type _start,@function\n"
    "_start:\n"
    "  xor %ebp, %ebp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call yelt_supervisor_entry\n"
    "  hlt\n"
    ".size _start, .-_start\n");
#else
#include <unistd.h>

int main(int argc, char** argv) { yelt::supervised::supervisor_main(argc, argv, environ); }
#endif
