#include "Updates/WhatsNewFeed.h"

#include "Platform/BuildConstants.h"
#include "Platform/MainQueue.h"
#include "Platform/NotInThisBuild.h"
#include "ProductIdentity.h"

namespace {
QUrl serviceURL(const QString &path, const QString &channel)
{
    return QUrl(QStringLiteral("https://") + QString::fromUtf8(BuildConstants::webHost) + path +
                QStringLiteral("?channel=") + channel);
}
}

QUrl WhatsNewFeed::feedURL()
{
    return serviceURL(QStringLiteral("/api/releases.json"), ProductIdentity::current().channel);
}

QUrl WhatsNewFeed::releasesPageURL(const QString &channel)
{
    return serviceURL(QStringLiteral("/releases/"), channel);
}

QList<ReleaseNote> WhatsNewFeed::toShow(const QList<ReleaseNote> &notes, qint64 lastSeenBuild)
{
    QList<ReleaseNote> newer;
    for (const ReleaseNote &note : notes) {
        if (note.build > lastSeenBuild)
            newer.append(note);
    }
    if (newer.isEmpty() && !notes.isEmpty())
        newer.append(notes.first());
    return newer;
}

void WhatsNewFeed::fetch(std::function<void(std::optional<QList<ReleaseNote>>)> completion)
{
    NotInThisBuild::logOnce(QStringLiteral("WhatsNewFeed"));
    MainQueue::async([completion = std::move(completion)] {
        if (completion)
            completion(std::nullopt);
    });
}
