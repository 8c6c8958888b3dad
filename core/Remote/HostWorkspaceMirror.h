#pragma once
// What a host-linked window reads of the host's project files, through its link.

#include "Remote/HostClient.h"

#include <QString>

#include <functional>
#include <optional>

class HostProjectLink;

namespace HostWorkspaceMirror {
struct FileContent
{
    std::optional<QString> text; // none for binary content
    qint64 size = 0;
    bool truncated = false;
    bool binary = false;
    bool operator==(const FileContent &other) const = default;
};
struct ReadResult
{
    std::optional<FileContent> content;
    std::optional<HostClient::RequestError> error;
};

// "fs.read" of a path on the host; completes on the main thread. Without a link, or
// before the host path is known, it completes at once offline and sends nothing.
void readFile(HostProjectLink *link, const QString &path, std::function<void(const ReadResult &)> completion);
// The "fs.read" result as the window shows it.
FileContent decodeFileContent(const QJsonObject &result);
}
