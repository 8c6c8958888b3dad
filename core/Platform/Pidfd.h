#pragma once
// A descriptor that becomes readable when a child exits, so its end can be awaited in a
// poll() beside its pipes, without reaping it first.

#include <sys/types.h>

namespace Pidfd {
// The close-on-exec pidfd of the child; -1 where the kernel offers none.
int open(pid_t pid);
}
