#include "Platform/ModuleLoader.h"

#include "Platform/AtomicFile.h"

#include <QByteArray>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

// The modules' bytes, placed in the executable by the build (EmbeddedModules.c).
extern "C" {
extern const char qrvn_module_media[], qrvn_module_media_end[];
extern const char qrvn_module_webview[], qrvn_module_webview_end[];
extern const char qrvn_module_speech[], qrvn_module_speech_end[];
// Only the application's executable carries the windows (app/EmbeddedWindow.c); the
// shared core that tests link has them linked in and none to load.
extern const char qrvn_module_window[] __attribute__((weak));
extern const char qrvn_module_window_end[] __attribute__((weak));
extern const char qrvn_module_window_debug[] __attribute__((weak));
extern const char qrvn_module_window_debug_end[] __attribute__((weak));
}

namespace ModuleLoader {
namespace {
struct Embedded
{
    const char *name;
    const char *begin;
    const char *end;
};

Embedded embedded(Module module)
{
    switch (module) {
    case Module::media: return {"media", qrvn_module_media, qrvn_module_media_end};
    case Module::webView: return {"webview", qrvn_module_webview, qrvn_module_webview_end};
    case Module::speech: return {"speech", qrvn_module_speech, qrvn_module_speech_end};
    case Module::window: return {"window", qrvn_module_window, qrvn_module_window_end};
    }
    return {"", nullptr, nullptr};
}

QByteArray memoryFileLabel(const Embedded &bytes)
{
    return QByteArray("quorvane-") + bytes.name;
}

struct Loaded
{
    void *handle = nullptr;
    QString failure; // kept: a module that cannot load is not tried again
};

std::mutex &loadLock()
{
    static std::mutex lock;
    return lock;
}

Loaded &slot(Module module)
{
    static Loaded slots[4];
    return slots[int(module)];
}

// The library is handed to the dynamic loader through an anonymous memory file: nothing
// is written where another process could change it between the write and the load.
Loaded load(Module module)
{
    const Embedded bytes = embedded(module);
    if (!bytes.begin || bytes.end <= bytes.begin)
        return {nullptr, QStringLiteral("this program carries no %1 module").arg(QLatin1String(bytes.name))};
    const int fd = memfd_create(memoryFileLabel(bytes).constData(), MFD_CLOEXEC);
    if (fd < 0)
        return {nullptr, QStringLiteral("no memory file for the %1 module: %2")
                             .arg(QLatin1String(bytes.name), QString::fromLocal8Bit(std::strerror(errno)))};
    if (!AtomicFile::writeAll(fd, libraryBytes(module))) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return {nullptr, QStringLiteral("the %1 module could not be written out: %2").arg(QLatin1String(bytes.name), reason)};
    }
    // The descriptor stays open for the process's life: the loader knows a library by the
    // name it was opened with, and a later module's memory file given a descriptor number
    // freed here would be taken for this one.
    const QByteArray path = QByteArray("/proc/self/fd/") + QByteArray::number(fd);
    void *handle = dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
    if (handle)
        return {handle, QString()};
    const char *error = dlerror();
    ::close(fd);
    return {nullptr, QStringLiteral("the %1 module could not be loaded: %2")
                         .arg(QLatin1String(bytes.name), QString::fromLocal8Bit(error ? error : "unknown error"))};
}
}

void *entry(Module module, const char *symbol, QString *why)
{
    std::lock_guard<std::mutex> guard(loadLock());
    Loaded &loaded = slot(module);
    if (!loaded.handle && loaded.failure.isEmpty())
        loaded = load(module);
    if (!loaded.handle) {
        if (why)
            *why = loaded.failure;
        return nullptr;
    }
    void *found = dlsym(loaded.handle, symbol);
    if (!found && why)
        *why = QStringLiteral("the %1 module has no %2").arg(QLatin1String(embedded(module).name), QLatin1String(symbol));
    return found;
}

bool isLoaded(Module module)
{
    std::lock_guard<std::mutex> guard(loadLock());
    return slot(module).handle != nullptr;
}

QByteArray libraryBytes(Module module)
{
    const Embedded bytes = embedded(module);
    return QByteArray::fromRawData(bytes.begin, qsizetype(bytes.end - bytes.begin));
}

QByteArray debugInfoBytes(Module module)
{
    if (module == Module::window && qrvn_module_window_debug && qrvn_module_window_debug_end > qrvn_module_window_debug)
        return QByteArray::fromRawData(qrvn_module_window_debug,
                                       qsizetype(qrvn_module_window_debug_end - qrvn_module_window_debug));
    return libraryBytes(module);
}

std::optional<Module> moduleOfMappedObject(const QString &object)
{
    for (const Module module : {Module::media, Module::webView, Module::speech, Module::window}) {
        const QString mapped = QStringLiteral("/memfd:") + QString::fromLatin1(memoryFileLabel(embedded(module))) +
                               QStringLiteral(" (deleted)");
        if (object == mapped)
            return module;
    }
    return std::nullopt;
}
}
