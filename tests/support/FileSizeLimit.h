#pragma once
// A cap on the size of the files this process writes, as a full disk puts one: a write
// past it fails (EFBIG) instead of ending the process. The old cap comes back when it goes.

#include <QtGlobal>

#include <csignal>
#include <sys/resource.h>

struct FileSizeLimit
{
    struct rlimit before {};
    void (*handler)(int) = SIG_DFL;
    bool set = false;

    explicit FileSizeLimit(qint64 bytes)
    {
        if (::getrlimit(RLIMIT_FSIZE, &before) != 0)
            return;
        handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit capped = before;
        capped.rlim_cur = rlim_t(bytes);
        set = ::setrlimit(RLIMIT_FSIZE, &capped) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, handler);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
};
