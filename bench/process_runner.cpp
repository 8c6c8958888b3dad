// Cost of one short child through ProcessRunner::runAndWait (/bin/true), beside the same
// child started with fork+exec+waitpid directly, measured in the same run.

#include "ProcessRunner.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

double medianMicros(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template<typename F>
std::vector<double> timeRuns(int runs, F &&f)
{
    std::vector<double> out;
    out.reserve(size_t(runs));
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        f();
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return out;
}

bool forkExecWait()
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/true", "/bin/true", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv); // the runner lives in a Qt process
    const int runs = 500;

    // Check the result once before timing.
    const auto check = ProcessRunner::runAndWait("/bin/true", {}, std::nullopt, std::nullopt, 10.0);
    if (check.exitCode != 0 || check.timedOut || !forkExecWait()) {
        std::fprintf(stderr, "warm-up failed: exit %d timedOut %d\n", check.exitCode, int(check.timedOut));
        return 1;
    }
    const auto direct = timeRuns(runs, [] { forkExecWait(); });
    const auto runner = timeRuns(runs, [] { ProcessRunner::runAndWait("/bin/true", {}, std::nullopt, std::nullopt, 10.0); });
    const double d = medianMicros(direct);
    const double r = medianMicros(runner);
    std::printf("/bin/true, median of %d runs each\n", runs);
    std::printf("  fork+exec+waitpid           %8.1f us\n", d);
    std::printf("  ProcessRunner::runAndWait   %8.1f us  (%.2fx)\n", r, r / d);
    return 0;
}
