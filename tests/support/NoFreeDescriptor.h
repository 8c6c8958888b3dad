#pragma once
// Every new descriptor of this process refused (EMFILE) while it lives, as when a
// process has used up its allowance: the cap is put at the lowest free descriptor. The
// old cap comes back when it goes.

#include <sys/resource.h>
#include <unistd.h>

struct NoFreeDescriptor
{
    struct rlimit before {};
    bool set = false;

    NoFreeDescriptor()
    {
        const int lowest = ::dup(0);
        if (lowest < 0 || ::getrlimit(RLIMIT_NOFILE, &before) != 0)
            return;
        ::close(lowest);
        struct rlimit capped = before;
        capped.rlim_cur = rlim_t(lowest);
        set = ::setrlimit(RLIMIT_NOFILE, &capped) == 0;
    }
    ~NoFreeDescriptor() { ::setrlimit(RLIMIT_NOFILE, &before); }
    NoFreeDescriptor(const NoFreeDescriptor &) = delete;
    NoFreeDescriptor &operator=(const NoFreeDescriptor &) = delete;
};
