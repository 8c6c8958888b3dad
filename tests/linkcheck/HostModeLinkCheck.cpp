// Linked from the core library without Qt GUI and Qt Widgets: when anything host mode
// runs reaches window code, this program no longer links, and the build says which
// symbol pulled it in. Run, it confirms that no GUI library was loaded either.

#include "Chat/ChatCompletionFilter.h"
#include "Chat/ChatCompletionSources.h"
#include "Chat/FileCompletionSource.h"
#include "FileTreeScan.h"
#include "Host/HostAttach.h"
#include "Host/HostModeApp.h"
#include "Host/HostRuntime.h"
#include "Host/HostServer.h"
#include "Host/HostStop.h"
#include "Orchestration/MCPBridge.h"
#include "Session.h"
#include "SessionManager.h"
#include "Updates/QRVNRollbackCLI.h"

#include <cstdio>
#include <cstring>
#include <link.h>

namespace {
int guiLibraries(struct dl_phdr_info *info, size_t, void *found)
{
    if (info->dlpi_name && (std::strstr(info->dlpi_name, "Qt6Widgets") || std::strstr(info->dlpi_name, "Qt6Gui")))
        *static_cast<int *>(found) += 1;
    return 0;
}

// Every entry of the modes that run without a window, and the session classes they
// drive; taking their addresses makes the linker resolve everything they reach. Kept in
// the object although nothing reads it, or the compiler drops it and the check links nothing.
[[gnu::used]] const void *const reached[] = {
    reinterpret_cast<const void *>(&HostModeApp::run),
    reinterpret_cast<const void *>(&HostStop::run),
    reinterpret_cast<const void *>(&HostAttach::run),
    reinterpret_cast<const void *>(+[] {
        HostRuntime runtime;
        HostServer server(QString(), &runtime);
        return server.start().has_value();
    }),
    reinterpret_cast<const void *>(&MCPBridge::run),
    reinterpret_cast<const void *>(&QRVNRollbackCLI::run),
    // The file-tree walk the host mirror runs over its listings.
    reinterpret_cast<const void *>(static_cast<QList<FileTreeScan::FileTreeRow> (*)(
        const QString &, const QSet<QString> &, bool, bool)>(&FileTreeScan::scanFileTree)),
    reinterpret_cast<const void *>(static_cast<QList<FileTreeScan::FileTreeRow> (*)(
        const QString &, const QSet<QString> &, const FileTreeScan::Listing &)>(&FileTreeScan::scanFileTree)),
    // The composer's completion lists, which host mode serves to its clients.
    reinterpret_cast<const void *>(&FileCompletionSource::load),
    reinterpret_cast<const void *>(&ChatCompletionFilter::filter),
    reinterpret_cast<const void *>(&ChatCompletionSources::slashCommands),
    reinterpret_cast<const void *>(&SessionManager::staticMetaObject),
    reinterpret_cast<const void *>(&Session::staticMetaObject),
};
}

int main(int argc, char **)
{
    int found = 0;
    dl_iterate_phdr(guiLibraries, &found);
    if (found > 0) {
        std::fprintf(stderr, "host mode loaded a GUI library\n");
        return 1;
    }
    std::printf("host mode links no window code (%zu entries checked)\n", sizeof(reached) / sizeof(reached[0]));
    return argc > 99 ? int(reinterpret_cast<quintptr>(reached[0]) & 1) : 0;
}
