/*
 * Gathers a plain-text snapshot of the running app and posts it with the user's message as one
 * JSON object. collectSnapshot() makes the context text, requestBody() wraps it with the message
 * and the versions, and post() passes the web service's success flag back. Session lines and
 * terminal text are cleaned while the snapshot is built; send() forwards its context unchanged, so
 * a caller that adds such text has to clean it first.
 */
#include "FeedbackReport.h"

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Diagnostics/DiagRedactor.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Platform/BuildNumber.h"
#include "Platform/OsVersion.h"
#include "Platform/WebService.h"
#include "Session.h"
#include "SessionManager.h"
#include "Updates/QRVNUpdater.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace {
constexpr int timeoutMs = 10000;
constexpr int tailLines = 25;

// Takes a whole code point, so format characters above U+FFFF are recognised too. A tab is a
// control character and is dropped with the rest.
bool isControlOrFormat(char32_t c)
{
    const QChar::Category category = QChar::category(c);
    return category == QChar::Other_Control || category == QChar::Other_Format;
}

bool isSpace(char32_t c)
{
    return QChar::category(c) == QChar::Separator_Space;
}

QString withoutControls(QStringView line)
{
    QString out;
    out.reserve(line.size());
    for (char32_t c : line.toUcs4()) {
        if (!isControlOrFormat(c))
            out.append(QString::fromUcs4(&c, 1));
    }
    return out;
}

// Trims Unicode space separators such as U+0020 and U+00A0, but not tabs. Text made only of spaces
// leaves begin equal to end and gives an empty string.
QString trimmedOfSpaces(const QString &text)
{
    const QList<uint> ucs4 = text.toUcs4();
    qsizetype begin = 0;
    qsizetype end = ucs4.size();
    while (begin < end && isSpace(ucs4[begin]))
        ++begin;
    while (end > begin && isSpace(ucs4[end - 1]))
        --end;
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(ucs4.constData() + begin), end - begin);
}

// Tab text goes to the web service, so it passes the diagnostics cleaning first:
// tokens and other people's or our home paths never leave the machine.
QString cleaned(const QString &text)
{
    return DiagRedactor::clean(text, DiagRedactor::home(), true, std::nullopt);
}

// Gives "→ name · agent · model · state [branch]", with a space in place of the arrow for a
// session that is not active.
QString sessionLine(const Session &session, bool active)
{
    QString line = (active ? QStringLiteral("→") : QStringLiteral(" ")) + QLatin1Char(' ') + session.name()
        + QStringLiteral(" · ") + session.agent().displayName() + QStringLiteral(" · ")
        + (session.model().isEmpty() ? QStringLiteral("—") : session.model()) + QStringLiteral(" · ")
        + sessionStateRawValue(session.state());
    // The branch comes first, then the last folder of the worktree path; with neither, the
    // brackets are left out.
    std::optional<QString> label = session.branch();
    if (!label && session.worktreePath())
        label = QFileInfo(*session.worktreePath()).fileName();
    if (label)
        line += QStringLiteral(" [") + *label + QLatin1Char(']');
    return line;
}
}

QUrl FeedbackReport::endpoint()
{
    return WebService::url(QStringLiteral("/api/feedback/"));
}

QByteArray FeedbackReport::requestBody(const QString &message, const QString &context, const QString &buildText)
{
    QJsonObject body{{QStringLiteral("message"), message},
                     {QStringLiteral("context"), context},
                     {QStringLiteral("app_version"), QRVNUpdater::currentVersion()},
                     {QStringLiteral("os_version"), OsVersion::description()}};
    // When the text does not parse as a number, the key is left out rather than sent as null.
    if (const std::optional<qint64> build = BuildNumber::parse(buildText))
        body.insert(QStringLiteral("build"), *build);
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

void FeedbackReport::post(const QByteArray &body, std::function<void(bool)> completion)
{
    WebService::postJson(endpoint(), body, timeoutMs, [completion = std::move(completion)](bool ok) {
        // The completion may be empty, and calling an empty std::function would throw.
        if (completion)
            completion(ok);
    });
}

void FeedbackReport::send(const QString &message, const QString &context, std::function<void(bool)> completion)
{
    post(requestBody(message, context, BuildNumber::text()), std::move(completion));
}

QString FeedbackReport::tail(const QString &text, int maxLines)
{
    QStringList kept;
    for (QStringView piece : QStringView(text).split(QLatin1Char('\n'))) {
        // Controls go first, because one at the end would shield the spaces before it: "ok \r"
        // becomes "ok " and then "ok".
        const QString line = trimmedOfSpaces(withoutControls(piece));
        if (!line.isEmpty())
            kept.append(line);
    }
    // Blank lines are already gone, so the limit counts lines with text: of 40 kept lines and a
    // limit of 25, those from index 15 on remain.
    if (kept.size() > maxLines)
        kept = kept.mid(kept.size() - maxLines);
    return kept.join(QLatin1Char('\n'));
}

QString FeedbackReport::collectSnapshot(SessionManager *manager)
{
    const QString buildText = BuildNumber::text().isEmpty() ? QStringLiteral("?") : BuildNumber::text();
    QStringList blocks;
    blocks << QStringLiteral("Quorvane ") + QRVNUpdater::currentVersion() + QStringLiteral(" (build ") + buildText
                  + QStringLiteral(") · ") + OsVersion::description();
    const std::optional<QString> projectDir = manager ? manager->projectDir() : std::nullopt;
    // Only the folder's name goes in, not the path to it.
    blocks << QStringLiteral("Project: ")
            + (projectDir ? QFileInfo(*projectDir).fileName() : QStringLiteral("—"));

    QStringList agents;
    for (const auto &provider : InstalledAgentsCache::shared().filter(AgentRegistry::all())) {
        // An agent whose version is not known is left out of the list.
        if (const std::optional<QString> version = InstalledAgentsCache::shared().version(*provider))
            agents << provider->shortName() + QLatin1Char(' ') + *version;
    }
    if (!agents.isEmpty())
        blocks << QStringLiteral("Agents: ") + agents.join(QStringLiteral(", "));

    // Without a manager the snapshot ends here, with the version, the project dash and any agents.
    if (!manager)
        return blocks.join(QStringLiteral("\n\n"));
    Session *active = manager->activeSession();
    QStringList lines;
    for (const Session *session : manager->sessions())
        lines << sessionLine(*session, session == active);
    if (!lines.isEmpty())
        blocks << QStringLiteral("Sessions:\n") + cleaned(lines.join(QLatin1Char('\n')));

    // No active session, or one without a view, gives empty text, and the terminal block is then
    // left out.
    const QString screen = active && active->terminalView() ? active->terminalView()->currentScreenText() : QString();
    const QString screenTail = tail(screen, tailLines);
    if (!screenTail.isEmpty())
        blocks << QStringLiteral("Active terminal (last %1 lines):\n").arg(tailLines) + cleaned(screenTail);
    return blocks.join(QStringLiteral("\n\n"));
}
