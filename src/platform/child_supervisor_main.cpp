// yelt-child-supervisor: started by the host for every child that must die
// with it (see supervised_spawn.h).
#include "platform/supervised_spawn.h"

int main(int argc, char** argv) { return yelt::supervised::supervisor_main(argc, argv); }
