#pragma once
// What a paste or a drop into a mirrored host session uploads: its local files, or a
// pasted image; nothing when the clipboard holds text to paste as usual.

#include "Remote/HostUploadSource.h"

#include <QDateTime>
#include <QList>

#include <optional>

class QMimeData;

namespace HostUploadPasteboard {
// The file URLs when there are any; else none when textFirst and the data holds text;
// else the image as PNG named after `now`; else none.
std::optional<QList<HostUploadSource>> sources(const QMimeData *data, bool textFirst, const QDateTime &now);
// Local file URLs only (what a drop of files gives).
QList<QUrl> fileUrls(const QMimeData *data);
}
