#pragma once
// What a host-linked window reads of the host's project files. This build has no host
// client yet; only the answer's shape lives here.

#include <QString>

#include <optional>

namespace HostWorkspaceMirror {
struct FileContent
{
    std::optional<QString> text; // none for binary content
    qint64 size = 0;
    bool truncated = false;
    bool binary = false;
};
}
