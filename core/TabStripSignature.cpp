#include "TabStripSignature.h"

#include "GraphemeText.h"
#include "Session.h"

namespace {
const QString kNone = QStringLiteral("\u2205");

QString linkText(const Session &session)
{
    const std::optional<RemoteLinkState> link = session.remoteLinkIfRemote();
    if (!link)
        return kNone;
    switch (link->kind) {
    case RemoteLinkState::Kind::connected:
        return QStringLiteral("connected");
    case RemoteLinkState::Kind::connecting:
        return QStringLiteral("connecting");
    case RemoteLinkState::Kind::disconnected:
        return QStringLiteral("disconnected");
    }
    return kNone;
}
}

QString TabStripSignature::of(const QList<Session *> &sessions, qint64 activeIndex,
                              const std::optional<QString> &selectedFile, const QStringList &openFiles,
                              const std::function<bool(const QString &)> &isDirty)
{
    QStringList items;
    items << QStringLiteral("a") + QString::number(activeIndex);
    items << QStringLiteral("f") + selectedFile.value_or(kNone);
    for (const Session *s : sessions) {
        // The last four fields change the markers and the red title without any other
        // signed field changing; without them those tabs would show stale marks.
        const std::optional<RemoteSessionSpec> remote = s->remote();
        items << QStringList{s->id().toString(QUuid::WithoutBraces).toUpper(),
                             s->name(),
                             sessionStateRawValue(s->state()),
                             sessionRoleRawValue(s->role()),
                             s->branch().value_or(kNone),
                             s->worktreePath().value_or(kNone),
                             s->isDismissed() ? QStringLiteral("true") : QStringLiteral("false"),
                             s->isAuthStalled() ? QStringLiteral("true") : QStringLiteral("false"),
                             s->hasUnrelayedNotice() ? QStringLiteral("true") : QStringLiteral("false"),
                             linkText(*s),
                             remote ? remote->hostName : kNone}
                     .join(QLatin1Char('|'));
    }
    for (const QString &path : openFiles)
        items << path + QLatin1Char('|') + (isDirty && isDirty(path) ? QStringLiteral("true") : QStringLiteral("false"));
    return items.join(QLatin1Char(';'));
}

QString TabStripSignature::shownName(const QString &name)
{
    if (GraphemeText::count(name) <= 22)
        return name;
    return GraphemeText::left(name, 11) + QStringLiteral("\u2026") + GraphemeText::right(name, 10);
}
