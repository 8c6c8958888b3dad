#include "Platform/FatalSignalReport.h"

#include "Platform/ElfImage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

namespace {
constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int maxFrames = 128;

// Filled once at install; the handler only reads them.
char reportPathBytes[4096];
char headerBytes[8192];
size_t headerLength = 0;
// /proc/self/maps as the handler reads it: which object each frame's address belongs to.
// A process with Qt, its plugins and a web engine maps a few thousand ranges.
char mapsBytes[1 << 20];
std::atomic<bool> installed = false;
const size_t altStackSize = std::max<size_t>(SIGSTKSZ, 64 * 1024);

// A thread's alternate stack, taken down before its memory goes at the thread's end.
struct ThreadStack
{
    char *memory = nullptr;
    ~ThreadStack()
    {
        if (!memory)
            return;
        stack_t off {};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        delete[] memory;
    }
};
thread_local ThreadStack threadStack;

void writeAll(int fd, const char *bytes, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        bytes += n;
        length -= size_t(n);
    }
}

void writeText(int fd, const char *text)
{
    writeAll(fd, text, std::strlen(text));
}

const char *signalName(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "SIG?";
    }
}

// Digits into the end of `buffer`; returns where they start.
char *formatUnsigned(unsigned long long value, unsigned base, char *bufferEnd)
{
    char *p = bufferEnd;
    *--p = '\0';
    do {
        const unsigned digit = unsigned(value % base);
        *--p = char(digit < 10 ? '0' + digit : 'a' + digit - 10);
        value /= base;
    } while (value != 0);
    return p;
}

// Reads a hex number at `p`, moving past it.
unsigned long long readHex(const char *&p, const char *end)
{
    unsigned long long value = 0;
    for (; p < end; ++p) {
        const char c = *p;
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else
            break;
        value = value * 16 + digit;
    }
    return value;
}

size_t readMaps()
{
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t length = 0;
    while (length < sizeof mapsBytes) {
        const ssize_t n = ::read(fd, mapsBytes + length, sizeof mapsBytes - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        length += size_t(n);
    }
    ::close(fd);
    return length;
}

// One frame: "<n>  0x<address>  <object path> +0x<offset in its file>", or "?" for the
// object when no mapping holds the address. The next launch names the function from
// the object's own symbols; nothing here looks a name up (dladdr may take a lock).
void writeFrame(int fd, int index, unsigned long long address, size_t mapsLength)
{
    char number[32];
    writeText(fd, formatUnsigned(unsigned(index), 10, number + sizeof number));
    writeText(fd, "  0x");
    writeText(fd, formatUnsigned(address, 16, number + sizeof number));
    writeText(fd, "  ");
    const char *p = mapsBytes;
    const char *end = mapsBytes + mapsLength;
    while (p < end) {
        const char *lineEnd = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
        if (!lineEnd)
            lineEnd = end;
        // start-end perms offset dev inode path
        const char *q = p;
        const unsigned long long start = readHex(q, lineEnd);
        ++q;
        const unsigned long long stop = readHex(q, lineEnd);
        if (address >= start && address < stop) {
            while (q < lineEnd && *q == ' ')
                ++q;
            q += 5; // "r-xp "
            const unsigned long long offset = readHex(q, lineEnd);
            const char *path = q;
            for (int field = 0; field < 2 && path < lineEnd; ++field) { // device, inode
                while (path < lineEnd && *path == ' ')
                    ++path;
                while (path < lineEnd && *path != ' ')
                    ++path;
            }
            while (path < lineEnd && *path == ' ')
                ++path;
            if (path < lineEnd && *path == '/') {
                writeAll(fd, path, size_t(lineEnd - path));
                writeText(fd, " +0x");
                writeText(fd, formatUnsigned(address - start + offset, 16, number + sizeof number));
                writeText(fd, "\n");
                return;
            }
            break;
        }
        p = lineEnd + 1;
    }
    writeText(fd, "?\n");
}

// Where the faulting instruction is: the one frame of the backtrace that is not a
// return address, so the next launch names it as it is rather than the byte before it.
unsigned long long faultingInstruction(void *context)
{
    const auto *uc = static_cast<const ucontext_t *>(context);
    if (!uc)
        return 0;
#if defined(__x86_64__)
    return static_cast<unsigned long long>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<unsigned long long>(uc->uc_mcontext.pc);
#else
    return 0;
#endif
}

void onFatalSignal(int sig, siginfo_t *info, void *context)
{
    const int savedErrno = errno;
    // O_EXCL: a name already taken (a file, a link planted there) gives no report rather
    // than writing through it.
    const int fd = ::open(reportPathBytes, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        writeAll(fd, headerBytes, headerLength);
        char number[32];
        writeText(fd, "Signal: ");
        writeText(fd, signalName(sig));
        writeText(fd, " (");
        writeText(fd, formatUnsigned(unsigned(sig), 10, number + sizeof number));
        writeText(fd, ")\nAddress: 0x");
        writeText(fd, formatUnsigned(reinterpret_cast<unsigned long long>(info ? info->si_addr : nullptr),
                                     16, number + sizeof number));
        writeText(fd, "\nPC: 0x");
        writeText(fd, formatUnsigned(faultingInstruction(context), 16, number + sizeof number));
        writeText(fd, "\n\nBacktrace:\n");
        void *frames[maxFrames];
        const int count = ::backtrace(frames, maxFrames);
        const size_t mapsLength = readMaps();
        for (int i = 0; i < count; ++i)
            writeFrame(fd, i, reinterpret_cast<unsigned long long>(frames[i]), mapsLength);
        ::close(fd);
    }
    errno = savedErrno;
    // SA_RESETHAND put the default action back; the signal is blocked while this runs,
    // so unblock it and raise it again to end the process as it would have ended.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
}

// Local time with its UTC offset, so the line reads the same wherever it is read.
QString launchedWithOffset(const QDateTime &launched)
{
    const QDateTime local = launched.toLocalTime();
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

bool fail(QString *error, const QString &message)
{
    if (error)
        *error = message;
    return false;
}
}

namespace FatalSignalReport {

QString fileName(const QString &appName, const QDateTime &launched, qint64 pid)
{
    return appName + QLatin1Char('-') + launched.toLocalTime().toString(QStringLiteral("yyyy-MM-dd-HHmmss"))
           + QLatin1Char('-') + QString::number(pid) + QStringLiteral(".ips");
}

void armThread()
{
    if (!installed || threadStack.memory)
        return;
    stack_t current {};
    // A thread that already has one (the installing thread) keeps it.
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return;
    char *memory = new char[altStackSize];
    stack_t ss {};
    ss.ss_sp = memory;
    ss.ss_size = altStackSize;
    if (::sigaltstack(&ss, nullptr) != 0) {
        delete[] memory;
        return;
    }
    threadStack.memory = memory;
}

QString reportPath()
{
    return installed ? QFile::decodeName(reportPathBytes) : QString();
}

void removeOlderThan(const QString &reportsDir, qint64 maxAgeSeconds, const QDateTime &now)
{
    const QDateTime cutoff = now.addSecs(-maxAgeSeconds);
    const QDir dir(reportsDir);
    const QFileInfoList entries = dir.entryInfoList({QStringLiteral("*.ips"), QStringLiteral("*.hang")},
                                                    QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : entries) {
        // The link itself is judged and removed, never what it points to.
        struct stat st {};
        const QByteArray path = QFile::encodeName(entry.absoluteFilePath());
        if (::lstat(path.constData(), &st) != 0)
            continue;
        if (QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec) < cutoff)
            ::unlink(path.constData());
    }
}

bool install(const QString &reportsDir, const Header &header, QString *error)
{
    if (!QDir().mkpath(reportsDir))
        return fail(error, QStringLiteral("cannot create the crash reports folder %1").arg(reportsDir));
    const QByteArray dirBytes = QFile::encodeName(reportsDir);
    struct stat st {};
    if (::lstat(dirBytes.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(error, QStringLiteral("the crash reports folder %1 is not a folder").arg(reportsDir));
    if ((st.st_mode & 0777) != 0700 && ::chmod(dirBytes.constData(), 0700) != 0)
        return fail(error, QStringLiteral("cannot make the crash reports folder %1 private").arg(reportsDir));

    removeOlderThan(reportsDir, keepSeconds);

    const qint64 pid = ::getpid();
    const QByteArray path = QFile::encodeName(reportsDir + QLatin1Char('/') + fileName(header.appName, header.launched, pid));
    if (path.size() >= qsizetype(sizeof reportPathBytes))
        return fail(error, QStringLiteral("the crash report path is too long"));

    char exe[4096];
    const ssize_t exeLength = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    const QString executable = exeLength > 0 ? QFile::decodeName(QByteArray(exe, exeLength)) : QString();
    // The build id tells the next launch whether the executable at Path is still the one
    // that crashed, so that its frames are named from the right symbols.
    const QByteArray buildId = ElfImage::runningBuildId();
    const QString text = QStringLiteral("Process: %1 [%2]\nPath: %3\nVersion: %4\nBuild: %5\nBuild ID: %7\nPID: %2\nLaunched: %6\n")
                             .arg(header.appName, QString::number(pid), executable, header.version,
                                  header.build.isEmpty() ? QStringLiteral("?") : header.build,
                                  launchedWithOffset(header.launched),
                                  buildId.isEmpty() ? QStringLiteral("none") : QString::fromLatin1(buildId));
    const QByteArray headerUtf8 = text.toUtf8();
    if (headerUtf8.size() >= qsizetype(sizeof headerBytes))
        return fail(error, QStringLiteral("the crash report header is too long"));

    // The first backtrace() loads the unwinder, which allocates: done here, not in the handler.
    void *frames[4];
    ::backtrace(frames, 4);

    static char *altStack = nullptr;
    if (!altStack) {
        altStack = new char[altStackSize];
        stack_t ss {};
        ss.ss_sp = altStack;
        ss.ss_size = altStackSize;
        if (::sigaltstack(&ss, nullptr) != 0)
            return fail(error, QStringLiteral("cannot set the signal stack: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    }

    std::memcpy(reportPathBytes, path.constData(), size_t(path.size()) + 1);
    std::memcpy(headerBytes, headerUtf8.constData(), size_t(headerUtf8.size()));
    headerLength = size_t(headerUtf8.size());

    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : fatalSignals) {
        if (::sigaction(sig, &action, nullptr) != 0)
            return fail(error, QStringLiteral("cannot install the handler for %1").arg(QLatin1String(signalName(sig))));
    }
    installed = true;
    return true;
}
}
