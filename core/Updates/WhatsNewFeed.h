#pragma once
// The release notes the product's web service publishes per channel, and which of them
// the owner has not seen. A failed or unreadable fetch completes with none, and the
// caller opens the releases page instead.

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
// GET of feedURL() with an 8 s transfer time-out; completes on the main thread.
void fetch(std::function<void(std::optional<QList<ReleaseNote>>)> completion);
// {"releases": [...]} in document order; none when the body is not that shape or any
// entry lacks one of its four keys or holds a value of another type.
std::optional<QList<ReleaseNote>> parse(const QByteArray &body);
// The notes' HTML as plain text: list items become bullets, paragraph and line-break
// tags line breaks, every other tag goes, five character references are decoded,
// runs of blank lines shrink to one, ends are trimmed. Nothing is ever rendered.
QString plainText(const QString &html);
}
