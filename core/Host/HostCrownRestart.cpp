/*
 * Replaces a running crown session after asking it to write a handoff brief. start() notes the
 * brief file's date and has a digest of the transcript made on a pool thread; sendWrapUp() then
 * types the request into the session and starts a timer. poll() watches the session and the file
 * until review() offers the brief, and commit() or cancel() ends the restart through finish().
 * Changes of phase are published to clients as a full info() record, and m_phase decides which
 * late callbacks and calls still count.
 */
#include "Host/HostCrownRestart.h"

#include "Agent/Providers/AgentProvider.h"
#include "Host/HostProtocol.h"
#include "Host/HostRuntime.h"
#include "RestartCrownCoordinator.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionRecapBuilder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QThreadPool>
#include <QTimer>

#include "Platform/MainQueue.h"

namespace {
const QString kHandoff = QStringLiteral(".quorvane/handoff.md");

// The record goes to clients as one line, and a client ends its link on a line past the
// protocol's limit: a brief of several MiB cut the window off at the ready event and
// again at every "crown.restarts" after it reconnected. A brief shown is cut to an
// eighth of the limit as written on the wire (escapes counted), so a list of restarts
// fits too; the commit still reads the whole file.
constexpr qsizetype kShownBriefBytes = HostProtocol::maxLineBytes / 8;

// Size in UTF-8 bytes with JSON escapes. The array is there because a document needs an array or
// object at the top; with the quotes it adds 4 bytes, so the three characters a"b measure 8.
qsizetype wireSize(const QString &text)
{
    return QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact).size();
}

QString shownBrief(const QString &brief)
{
    qsizetype size = wireSize(brief);
    if (size <= kShownBriefBytes)
        return brief;
    QString cut = brief;
    while (size > kShownBriefBytes && !cut.isEmpty()) {
        // Scales the length by limit over size, less 5 percent: 1000 characters measuring twice
        // the limit are cut to 475. Escapes and multi-byte characters may crowd into the part that
        // is kept, so the result is measured again; the factor stays below one, so each round
        // shortens the text and the loop ends.
        qsizetype keep = qsizetype(double(cut.size()) * double(kShownBriefBytes) / double(size) * 0.95);
        // A cut between the halves of a surrogate pair would leave half a character at the end,
        // which has no valid UTF-8 form.
        if (keep > 0 && cut.at(keep - 1).isHighSurrogate())
            --keep;
        cut.truncate(keep);
        size = wireSize(cut);
    }
    return cut + QChar(0x2026);
}
}

HostCrownRestart::Timing &HostCrownRestart::timing()
{
    // One set of values for all restarts, changeable through the reference. The poll interval is
    // read when the timer is made, the stall limit at each poll, so a new interval does not reach
    // a wait already running.
    static Timing current;
    return current;
}

HostCrownRestart::HostCrownRestart(const RestartCrown::Plan &plan, const QString &project, SessionManager *manager,
                                   std::shared_ptr<const AgentProvider> agent,
                                   std::function<void(const QJsonObject &)> emit, QObject *parent)
    : QObject(parent)
    , m_plan(plan)
    , m_project(project)
    , m_status(QStringLiteral("Собираю выжимку из транскрипта короны…"))
    , m_startedAt(QDateTime::currentDateTimeUtc())
    , m_sessionManager(manager)
    , m_agent(std::move(agent))
    , m_emit(std::move(emit))
{
}

HostCrownRestart::~HostCrownRestart()
{
    stopTimer();
}

QString HostCrownRestart::phaseRawValue(Phase phase)
{
    switch (phase) {
    case Phase::preparing:
        return QStringLiteral("preparing");
    case Phase::waiting:
        return QStringLiteral("waiting");
    case Phase::stalled:
        return QStringLiteral("stalled");
    case Phase::ready:
        return QStringLiteral("ready");
    case Phase::crownGone:
        return QStringLiteral("crown_gone");
    case Phase::done:
        return QStringLiteral("done");
    case Phase::cancelled:
        return QStringLiteral("cancelled");
    case Phase::failed:
        return QStringLiteral("failed");
    }
    return {};
}

bool HostCrownRestart::isTerminal(Phase phase)
{
    // ready and crownGone are not terminal: the brief is on show, and commit() or cancel() is
    // still to come.
    return phase == Phase::done || phase == Phase::cancelled || phase == Phase::failed;
}

QJsonObject HostCrownRestart::info() const
{
    QJsonObject info{{QStringLiteral("project"), m_project},
                     {QStringLiteral("crown"), HostRuntime::idText(m_plan.crownID)},
                     {QStringLiteral("name"), m_plan.name},
                     {QStringLiteral("phase"), phaseRawValue(m_phase)},
                     {QStringLiteral("status"), m_status},
                     {QStringLiteral("elapsed"), double(m_startedAt.msecsTo(QDateTime::currentDateTimeUtc())) / 1000.0},
                     {QStringLiteral("handoff"), kHandoff}};
    // m_brief is filled by review() on the way into these phases. A missing file and a blank one
    // both give has_brief false, though a blank one still sends its white space as the brief.
    if (m_phase == Phase::ready || m_phase == Phase::crownGone) {
        info.insert(QStringLiteral("brief"), shownBrief(m_brief.value_or(QString())));
        info.insert(QStringLiteral("has_brief"), m_brief && !m_brief->trimmed().isEmpty());
        info.insert(QStringLiteral("issues"), RestartCrownCoordinator::describe(RestartCrown::issues(m_brief)));
        info.insert(QStringLiteral("summary"), RestartCrown::briefSummary(m_brief));
    }
    return info;
}

void HostCrownRestart::publish()
{
    if (m_emit)
        m_emit(HostProtocol::event(QStringLiteral("crown.restart"), {{QStringLiteral("restart"), info()}}));
}

Session *HostCrownRestart::crown() const
{
    // Looked up by id on each use, so a session that has gone meanwhile shows as null instead of a
    // stale pointer.
    return m_sessionManager ? m_sessionManager->sessionWithId(m_plan.crownID) : nullptr;
}

void HostCrownRestart::start()
{
    // Taken before the request is typed; later, the crown's own write could become the baseline
    // and poll() would never see a change.
    m_baseline = RestartCrownCoordinator::modificationDate(m_plan.handoffPath);
    m_startedAt = QDateTime::currentDateTimeUtc();
    publish();
    const std::optional<QString> transcript = RestartCrown::recapTranscript(m_plan.agentID, m_plan.transcriptPath);
    // The digest reads the whole transcript: never on the main thread.
    QThreadPool::globalInstance()->start([self = QPointer<HostCrownRestart>(this), transcript] {
        // Stays empty when there is no transcript or no recap can be built; the wrap-up is sent
        // all the same, with another status text.
        std::optional<QString> digest;
        if (transcript) {
            if (const std::optional<SessionRecap> recap = SessionRecapBuilder::build(*transcript))
                digest = recap->renderMarkdown(12, 8, 15);
        }
        // Session and timer belong to the main thread, so the result goes back there. The restart
        // may have been deleted in the meantime, hence the check of self.
        MainQueue::async([self, digest] {
            if (self)
                self->sendWrapUp(digest);
        });
    });
}

void HostCrownRestart::sendWrapUp(const std::optional<QString> &recapMarkdown)
{
    // A restart cancelled while the digest was made stays cancelled: nothing is typed.
    if (m_phase != Phase::preparing)
        return;
    Session *session = crown();
    if (!session || session->state() == SessionState::exited) {
        finish(Phase::failed, QStringLiteral("Корона закрылась до того, как получила задание. Перезапуск отменён."));
        return;
    }
    const Session::SendReceipt receipt =
        session->sendText(RestartCrown::wrapUpPrompt(recapMarkdown, m_plan.handoffPath), true);
    // The ticket is kept only for a held text, so that cancel() can hand it to callOff().
    m_heldWrapUp = receipt.held ? std::optional<qint64>(receipt.ticket) : std::nullopt;
    // The clock starts again here, so the time spent on the digest does not count towards the
    // stall limit.
    m_startedAt = QDateTime::currentDateTimeUtc();
    m_idlePolls = 0;
    m_phase = Phase::waiting;
    m_status = recapMarkdown ? QStringLiteral("Корона подводит итоги: память, доки, бриф…")
                             : QStringLiteral("Транскрипт недоступен — корона подводит итоги по памяти…");
    publish();
    stopTimer();
    m_timer = new QTimer(this);
    m_timer->setInterval(timing().pollMs);
    connect(m_timer, &QTimer::timeout, this, &HostCrownRestart::poll);
    m_timer->start();
}

void HostCrownRestart::poll()
{
    if (m_phase != Phase::waiting && m_phase != Phase::stalled)
        return;
    Session *session = crown();
    const bool alive = session && session->state() != SessionState::exited;
    // Counts polls in a row without a busy crown. A changed brief is accepted only from the second
    // one: busy, idle, idle ends the wait, while busy, idle, busy starts the count again, so a
    // short pause between two steps is not taken for the end.
    if (session && RestartCrown::isBusy(session->state()))
        m_idlePolls = 0;
    else
        ++m_idlePolls;
    const std::optional<QDateTime> date = RestartCrownCoordinator::modificationDate(m_plan.handoffPath);
    // Any other date is a write, as on the desktop: a brief dated ahead of the clock
    // must not hide the new one.
    const bool modified = date && (!m_baseline || *date != *m_baseline);
    const double elapsed = double(m_startedAt.msecsTo(QDateTime::currentDateTimeUtc())) / 1000.0;
    const QString t = RestartCrownCoordinator::formatElapsed(elapsed);

    // Comes before the brief is considered: a crown that wrote it but exited before the second
    // idle poll ends as crownGone, and review() still shows what the file holds.
    if (!alive) {
        stopTimer();
        review(Phase::crownGone, QStringLiteral("Корона завершилась, не дописав ритуал. Вот что успела оставить:"));
    } else if (modified && m_idlePolls >= 2) {
        stopTimer();
        review(Phase::ready, QStringLiteral("Корона закончила за ") + t + QLatin1Char('.'));
    } else if (elapsed >= timing().stallSeconds) {
        // Said once; the timer goes on, so a brief written later still ends the wait.
        if (m_phase == Phase::stalled)
            return;
        m_phase = Phase::stalled;
        m_status = QStringLiteral("Корона молчит уже ") + t + QStringLiteral(" — можно подождать ещё или отменить.");
        publish();
    } else {
        const QString status = (modified ? QStringLiteral("Бриф записан, жду, пока корона договорит")
                                         : QStringLiteral("Корона подводит итоги"))
                               + QStringLiteral(" — ") + t + QStringLiteral("…");
        // The elapsed time is part of the text, so clients get a new event only when its formatted
        // form or the state of the brief changes.
        if (status == m_status)
            return;
        m_status = status;
        publish();
    }
}

void HostCrownRestart::review(Phase phase, const QString &status)
{
    // Read before publish(), because info() takes the brief, its issues and its summary from
    // m_brief.
    m_brief = RestartCrownCoordinator::readBrief(m_plan.handoffPath);
    m_phase = phase;
    m_status = status;
    publish();
}

std::optional<HostError> HostCrownRestart::commit()
{
    // Waiting and stalled are allowed as well, so the owner can confirm without a finished brief.
    // While preparing, the crown has not been asked for anything yet.
    if (isTerminal(m_phase) || m_phase == Phase::preparing)
        return HostError::failed(QStringLiteral("restart is ") + phaseRawValue(m_phase)
                                 + QStringLiteral(" — nothing to confirm"));
    if (!m_sessionManager)
        return HostError::noProject(m_project);
    stopTimer();
    // The file as it is now: the crown may have finished it since the owner looked.
    const std::optional<QString> brief = RestartCrownCoordinator::readBrief(m_plan.handoffPath);
    m_sessionManager->replaceCrown(m_plan, brief, m_agent);
    m_brief = brief;
    finish(Phase::done, QStringLiteral("Корона перезапущена."));
    return std::nullopt;
}

void HostCrownRestart::cancel()
{
    if (isTerminal(m_phase))
        return;
    // Must come before finish(), which clears the held ticket. The crown may be null here if its
    // session is gone.
    RestartCrownCoordinator::callOff(crown(), m_heldWrapUp);
    finish(Phase::cancelled, QStringLiteral("Перезапуск отменён."));
}

void HostCrownRestart::finish(Phase phase, const QString &status)
{
    // Once the restart is over the ticket has no further use. Timer, phase and status are settled
    // before the publish, so the last event shows the final state.
    m_heldWrapUp.reset();
    stopTimer();
    m_phase = phase;
    m_status = status;
    publish();
}

void HostCrownRestart::stopTimer()
{
    if (!m_timer)
        return;
    m_timer->stop();
    // stopTimer() can run inside this timer's own timeout signal, by way of poll(), so the object
    // must outlive the call. Clearing the pointer lets finish() call this again after poll()
    // already has.
    m_timer->deleteLater();
    m_timer = nullptr;
}
