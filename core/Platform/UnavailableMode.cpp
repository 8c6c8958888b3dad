#include "UnavailableMode.h"

#include <cstdio>
#include <cstdlib>

void UnavailableMode::exitUnavailable(const char *mode)
{
    std::fprintf(stderr, "%s is not available in this build\n", mode);
    std::fflush(stderr);
    std::exit(1);
}
