#pragma once
// The release notes the product's web service publishes per channel, and which of them
// the owner has not seen. This build does not fetch them yet: fetch() completes with
// none, and the caller opens the releases page instead.

#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

struct ReleaseNote
{
    QString version;
    qint64 build = 0;
    QString date;
    QString notes; // HTML
    bool operator==(const ReleaseNote &other) const = default;
};

namespace WhatsNewFeed {
QUrl feedURL();
QUrl releasesPageURL(const QString &channel);
// The notes newer than lastSeenBuild in their order; when none is, the first note alone.
QList<ReleaseNote> toShow(const QList<ReleaseNote> &notes, qint64 lastSeenBuild);
void fetch(std::function<void(std::optional<QList<ReleaseNote>>)> completion);
}
