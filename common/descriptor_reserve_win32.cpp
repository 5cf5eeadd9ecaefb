#include "common/descriptor_reserve.h"

// A process may hold millions of handles; the server's sockets cannot use
// them up the way they use up a POSIX descriptor table.
void hold_descriptor_reserve() {}
void release_descriptor_reserve() {}
int descriptor_reserve_size() { return 0; }
