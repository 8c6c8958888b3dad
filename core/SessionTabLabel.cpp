#include "SessionTabLabel.h"

#include "GraphemeText.h"
#include "Theme.h"

#include <QStringList>

namespace {
const QChar kEllipsis(0x2026);

// Texts of 19 characters or more keep their first 9 and last 8 around the ellipsis.
QString shorten(const QString &text)
{
    if (GraphemeText::count(text) < 19)
        return text;
    return GraphemeText::left(text, 9) + kEllipsis + GraphemeText::right(text, 8);
}

QString trimmedBlanksAndTabs(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(text.at(start)))
        ++start;
    while (end > start && blank(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

QString withoutTrailingSlashes(const QString &path)
{
    qsizetype end = path.size();
    while (end > 1 && path.at(end - 1) == QLatin1Char('/'))
        --end;
    return path.left(end);
}

// Path semantics: the text after the last "/", a trailing "/" ignored; "/" stays "/".
QString lastPathComponent(const QString &path)
{
    const QString p = withoutTrailingSlashes(path);
    if (p == QLatin1String("/"))
        return p;
    return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}

QString deletingLastPathComponent(const QString &path)
{
    const QString p = withoutTrailingSlashes(path);
    const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
    if (slash < 0 || p == QLatin1String("/"))
        return slash < 0 ? QString() : p;
    if (slash == 0)
        return QStringLiteral("/");
    return withoutTrailingSlashes(p.left(slash));
}
}

QString SessionTabLabel::markerPrefix(SessionRole role, bool isAuthStalled, bool hasUnrelayedNotice, bool isRemote)
{
    QStringList marks;
    if (isAuthStalled)
        marks << QString::fromUcs4(U"\U0001F512");
    if (hasUnrelayedNotice)
        marks << QString::fromUcs4(U"\U0001F4EC");
    if (isRemote)
        marks << QString::fromUcs4(U"\U0001F310");
    if (role == SessionRole::orchestrator)
        marks << QString::fromUcs4(U"\U0001F451");
    else if (role == SessionRole::duty)
        marks << QString::fromUcs4(U"\U0001F6E1\uFE0F");
    return marks.isEmpty() ? QString() : marks.join(QLatin1Char(' ')) + QLatin1Char(' ');
}

QString SessionTabLabel::branchLine(const std::optional<QString> &branch)
{
    if (!branch || trimmedBlanksAndTabs(*branch).isEmpty())
        return QStringLiteral("main");
    const QString last = lastPathComponent(*branch);
    if (last.isEmpty())
        return QStringLiteral("main");
    return shorten(last);
}

QString SessionTabLabel::subtitle(const std::optional<QString> &branch, const std::optional<QString> &remoteHost)
{
    if (remoteHost && !remoteHost->isEmpty())
        return shorten(QLatin1Char('@') + *remoteHost);
    return branchLine(branch);
}

std::optional<QString> SessionTabLabel::roleTitle(SessionRole role)
{
    switch (role) {
    case SessionRole::orchestrator:
        return QStringLiteral("Orchestrator");
    case SessionRole::duty:
        return QStringLiteral("Duty");
    case SessionRole::plain:
        break;
    }
    return std::nullopt;
}

QString SessionTabLabel::tooltip(SessionRole role, const QString &name, const std::optional<QString> &branch,
                                 bool isAuthStalled, const std::optional<QString> &remote)
{
    const QString dash = QStringLiteral(" ") + QChar(0x2014) + QStringLiteral(" ");
    QStringList lines;
    const std::optional<QString> title = roleTitle(role);
    lines << (title ? *title + dash + name : name);
    if (remote && !remote->isEmpty())
        lines << *remote;
    else if (branch && !trimmedBlanksAndTabs(*branch).isEmpty())
        lines << *branch;
    if (isAuthStalled)
        lines << QStringLiteral("Stalled on auth") + dash + QStringLiteral("run /login in the crown; this tab resumes itself");
    return lines.join(QLatin1Char('\n'));
}

QString SessionTabLabel::truncatedMiddle(const QString &text, qint64 limit)
{
    if (limit < 3 || GraphemeText::count(text) <= limit)
        return text;
    return GraphemeText::left(text, limit / 2) + kEllipsis + GraphemeText::right(text, limit - limit / 2 - 1);
}

QString SessionTabLabel::folderLine(const QString &path)
{
    const QString parent = deletingLastPathComponent(path);
    if (parent.isEmpty())
        return {};
    const QString last = lastPathComponent(parent);
    return shorten(last.isEmpty() ? QStringLiteral("/") : last);
}

QString SessionTabLabel::statusLabel(SessionState state, bool isAuthStalled,
                                     const std::optional<RemoteLinkState> &remoteLink)
{
    if (remoteLink && remoteLink->isDisconnected())
        return remoteLink->exit && remoteLink->exit->kind == RemoteExit::Kind::agentEnded ? QStringLiteral("Ended")
                                                                                          : QStringLiteral("Offline");
    if (isAuthStalled)
        return QStringLiteral("Auth");
    switch (state) {
    case SessionState::generating:
        return QStringLiteral("Generating");
    case SessionState::thinking:
        return QStringLiteral("Thinking");
    case SessionState::userInput:
        return QStringLiteral("Input");
    case SessionState::idle:
        return QStringLiteral("Idle");
    case SessionState::needsAttention:
        return QStringLiteral("Attention");
    case SessionState::exited:
        return QStringLiteral("Exited");
    }
    return {};
}

QColor SessionTabLabel::stateColour(SessionState state)
{
    switch (state) {
    case SessionState::generating:
        return Theme::green();
    case SessionState::thinking:
        return Theme::yellow();
    case SessionState::userInput:
        return Theme::accent();
    case SessionState::idle:
        return Theme::cyan();
    case SessionState::needsAttention:
        return Theme::red();
    case SessionState::exited:
        return Theme::text3();
    }
    return Theme::text3();
}
