#include "Platform/SandboxScope.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// The kernel's own layout of a ruleset as of ABI 6; older system headers lack the
// `scoped` member, so it is spelt out here.
struct RulesetAttributes
{
    std::uint64_t handledAccessFs = 0;
    std::uint64_t handledAccessNet = 0;
    std::uint64_t scoped = 0;
};
constexpr std::uint64_t scopeAbstractUnixSocket = 1ULL << 0;
constexpr unsigned createRulesetVersion = 1U << 0;
constexpr long firstAbiWithScopes = 6;

long landlockAbi()
{
#ifdef SYS_landlock_create_ruleset
    return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, createRulesetVersion);
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Only the scope is handled: file and network access stay as the mount rules leave them,
// and mounts stay possible (a domain without file rules does not forbid them).
bool scopeSelf()
{
#ifdef SYS_landlock_create_ruleset
    if (const long abi = landlockAbi(); abi < firstAbiWithScopes) {
        errno = abi < 0 ? errno : EOPNOTSUPP;
        return false;
    }
    RulesetAttributes attributes;
    attributes.scoped = scopeAbstractUnixSocket;
    const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0U);
    if (ruleset < 0)
        return false;
    // bwrap already set it for its child; without it an unprivileged process may not
    // restrict itself.
    const bool scoped = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
                        && ::syscall(SYS_landlock_restrict_self, int(ruleset), 0U) == 0;
    const int error = errno;
    ::close(int(ruleset));
    errno = error;
    return scoped;
#else
    errno = ENOSYS;
    return false;
#endif
}

// Read once: an update that replaces the file later leaves its path naming the new one.
const QString &ownFile()
{
    static const QString path = [] {
        const QString target = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
        return QFileInfo(target).isExecutable() ? target : QString();
    }();
    return path;
}

// Before main and before anything of Qt's runs: a scoped start is nothing but a step on
// the way to the worker's program, and must fail closed rather than run it unscoped.
__attribute__((constructor)) void scopedExec(int argc, char **argv, char **)
{
    if (argc < 3 || argv == nullptr || std::strcmp(argv[1], SandboxScope::scopedExecFlag) != 0)
        return;
    if (!scopeSelf()) {
        std::fprintf(stderr, "cannot close the sandbox's abstract sockets: %s\n", std::strerror(errno));
        ::_exit(126);
    }
    ::execvp(argv[2], argv + 2);
    std::fprintf(stderr, "cannot start %s: %s\n", argv[2], std::strerror(errno));
    ::_exit(127);
}
}

bool SandboxScope::available()
{
    static const bool answer = landlockAbi() >= firstAbiWithScopes && !ownFile().isEmpty();
    return answer;
}

QStringList SandboxScope::files()
{
    if (!available())
        return {};
    static const QStringList list = [] {
        QStringList found{ownFile()};
        Dl_info info{};
        if (::dladdr(reinterpret_cast<const void *>(&scopedExec), &info) != 0 && info.dli_fname) {
            const QString library = QFileInfo(QFile::decodeName(info.dli_fname)).canonicalFilePath();
            if (!library.isEmpty() && !found.contains(library))
                found << library;
        }
        return found;
    }();
    return list;
}

QStringList SandboxScope::command(const QString &program)
{
    if (!available())
        return {program};
    return {ownFile(), QString::fromLatin1(scopedExecFlag), program};
}
