#pragma once
// What a host workspace mirror gave, as short texts to compare: rows as "depth:name"
// (a folder's name followed by "/"), and the changes posted for one window's session
// manager as "kind", or "kind:dir,dir" when the post names folders.

#include "Platform/NotificationCenter.h"
#include "Remote/HostWorkspaceMirror.h"

#include <QStringList>

inline QString hostRowsText(const HostWorkspaceMirror::Rows &rows)
{
    if (!rows)
        return QStringLiteral("<none>");
    QStringList parts;
    for (const HostWorkspaceMirror::Row &row : *rows)
        parts << QString::number(row.depth) + QLatin1Char(':') + row.name + (row.isDir ? QStringLiteral("/") : QString());
    return parts.join(QLatin1Char(' '));
}

struct HostWorkspacePosts
{
    QStringList posts;
    NotificationCenter::ObserverId observer = 0;

    explicit HostWorkspacePosts(const void *manager)
    {
        observer = NotificationCenter::defaultCenter().addObserver(
            HostWorkspaceMirror::didChange, manager, nullptr, [this](const Notification &n) {
                QString text = n.userInfo.value(QStringLiteral("kind")).toString();
                if (n.userInfo.contains(QStringLiteral("dirs")))
                    text += QLatin1Char(':') + n.userInfo.value(QStringLiteral("dirs")).toStringList().join(QLatin1Char(','));
                posts << text;
            });
    }
    ~HostWorkspacePosts() { NotificationCenter::defaultCenter().removeObserver(observer); }
    HostWorkspacePosts(const HostWorkspacePosts &) = delete;
    HostWorkspacePosts &operator=(const HostWorkspacePosts &) = delete;
};
