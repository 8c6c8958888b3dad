/*
 * Issues the raw system call; builds lacking its number and failed calls both yield -1.
 */
#include "Platform/Pidfd.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

int Pidfd::open(pid_t pid)
{
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
        return int(fd);
    }
#endif
    return -1;
}
