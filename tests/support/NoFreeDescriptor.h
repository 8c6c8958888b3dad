#pragma once
// Every new descriptor of this process refused (EMFILE) while it lives, as when a
// process has used up its allowance. The cap is put at zero rather than at the lowest
// free descriptor: another thread closing one of its own would otherwise free a slot
// under the cap, and the call under test would get it. The old cap comes back when it
// goes.

#include <sys/resource.h>

struct NoFreeDescriptor
{
    struct rlimit before {};
    bool set = false;

    NoFreeDescriptor()
    {
        if (::getrlimit(RLIMIT_NOFILE, &before) != 0)
            return;
        struct rlimit capped = before;
        capped.rlim_cur = 0;
        set = ::setrlimit(RLIMIT_NOFILE, &capped) == 0;
    }
    ~NoFreeDescriptor() { ::setrlimit(RLIMIT_NOFILE, &before); }
    NoFreeDescriptor(const NoFreeDescriptor &) = delete;
    NoFreeDescriptor &operator=(const NoFreeDescriptor &) = delete;
};
