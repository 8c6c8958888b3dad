/*
 * Shows how many sessions run without a tab and builds the menu that acts on them. update() reads
 * the hidden list afresh from the pane's session manager, starts a throttled worktree check and
 * draws the chip from the answers already at hand. The check runs on the thread pool, and its
 * result is queued back to the main thread, where it replaces the shared set of dirty paths and
 * calls update() again. A generation number decides whether a returning answer still counts. Menu
 * items carry session ids, which are looked up when an item is picked.
 */
#include "QRVNHiddenSessionsChip.h"

#include "GitRunner.h"
#include "MenuActionRow.h"
#include "QRVNTerminalPane.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionTabLabel.h"
#include "Theme.h"
#include "WorktreeManager.h"

#include <QCoreApplication>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QThreadPool>
#include <QUuid>
#include <QWidgetAction>

#include <cmath>

namespace {
// Measured from the start of a check, not its end: with one started at 0 ms, an unforced call at
// 14999 ms is skipped and one at 15000 ms runs.
constexpr qint64 kThrottleMs = 15000;

QFont systemFont(int pointSize, QFont::Weight weight)
{
    QFont font;
    font.setPointSize(pointSize);
    font.setWeight(weight);
    return font;
}

void tintChip(QPushButton *chip, const QColor &tint)
{
    // HexArgb writes the colour as #AARRGGBB, so a translucent theme colour keeps its alpha in the
    // style sheet.
    chip->setStyleSheet(QStringLiteral("QPushButton { border: none; color: %1; }").arg(tint.name(QColor::HexArgb)));
}

// A menu row that paints its runs as plain text (session names come from agents) and
// triggers its action when clicked; lit as its menu's active item.
class HiddenSessionRow : public MenuActionRow
{
public:
    HiddenSessionRow(const QList<QRVNTabText::Run> &runs, QWidgetAction *action, QMenu *menu)
        : MenuActionRow(action, menu)
        , m_text(new QRVNTabText(this))
    {
        m_text->setRuns(runs);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(14, 4, 14, 4);
        row->addWidget(m_text);
        QPointer<QMenu> weakMenu(menu);
        // The menu closes before the action runs, so whatever the action opens does not compete
        // with an open popup. Deletion on close is deferred to the event loop, which is why the
        // action, a child of the menu, still exists for trigger().
        m_text->onClick = [action, weakMenu] {
            if (weakMenu)
                weakMenu->close();
            action->trigger();
        };
    }
    QRVNTabText *text() const { return m_text; }

protected:
    // A release on the margins around the text takes the same path as a click on the text itself,
    // so the whole row responds.
    void mouseReleaseEvent(QMouseEvent *) override { m_text->onClick(); }
    void paintEvent(QPaintEvent *) override
    {
        if (!isLit())
            return;
        QPainter painter(this);
        painter.fillRect(rect(), Theme::selected());
    }

private:
    QRVNTabText *m_text;
};
}

// Being the pane's child, this object is deleted along with it. The clock and the check are plain
// members so that both can be replaced through their setters.
QRVNHiddenSessionsChip::QRVNHiddenSessionsChip(QRVNTerminalPane *pane, QPushButton *chip)
    : QObject(pane)
    , m_pane(pane)
    , m_chip(chip)
    , m_tint(Theme::text3())
    , m_clock([] { return QDateTime::currentDateTimeUtc(); })
    , m_dirtyCheck(&QRVNHiddenSessionsChip::uncommittedWorktrees)
{
    connect(m_chip, &QPushButton::clicked, this, [this] { showMenu(); });
}

QList<Session *> QRVNHiddenSessionsChip::hiddenSessions() const
{
    return m_pane ? m_pane->sessionManager()->dismissedSessions() : QList<Session *>();
}

// Answers from the last finished check, so it can lag behind the disk. A session without a
// worktree never counts as having uncommitted work.
bool QRVNHiddenSessionsChip::hasUncommittedWork(const Session &session) const
{
    const std::optional<QString> path = session.worktreePath();
    return path && m_dirtyWorktrees.contains(*path);
}

// For a local session the exited state is enough. A remote one must also have a disconnected link
// whose recorded exit says the agent ended; with another kind of exit, or none recorded, it stays
// out of "Close finished".
bool QRVNHiddenSessionsChip::isFinished(const Session &session)
{
    if (session.state() != SessionState::exited)
        return false;
    if (!session.remote())
        return true;
    const RemoteLinkState link = session.remoteLink();
    return link.isDisconnected() && link.exit && link.exit->kind == RemoteExit::Kind::agentEnded;
}

void QRVNHiddenSessionsChip::update()
{
    const qsizetype count = hiddenSessions().size();
    if (count == 0) {
        m_chip->setVisible(false);
        m_chip->setFixedWidth(0);
        m_dirtyWorktrees.clear();
        ++m_generation; // a check still running answers for sessions no longer hidden
        return;
    }
    const QString title = QString::number(count) + QStringLiteral(" hidden");
    // The answer comes later, so the count below uses the previous one. The exception is a hidden
    // list without worktrees, where this call empties the set at once.
    refreshDirtyWorktrees(false);
    // Counts sessions, not paths: two hidden sessions sharing one dirty worktree give 2. With
    // three hidden in total the chip then reads "3 hidden •".
    qsizetype dirty = 0;
    for (const Session *session : hiddenSessions()) {
        if (hasUncommittedWork(*session))
            ++dirty;
    }
    if (dirty == 0) {
        m_chip->setText(title);
        m_tint = Theme::text3();
        m_chip->setToolTip(QStringLiteral("Sessions still running without a tab — click to bring one back"));
    } else {
        m_chip->setText(title + QStringLiteral(" \u2022"));
        m_tint = Theme::yellow();
        m_chip->setToolTip(QString::number(dirty) + QStringLiteral(" of them have uncommitted work in their worktree"));
    }
    tintChip(m_chip, m_tint);
    m_chip->setVisible(true);
    // The width has to be set on each showing, because hiding the chip pinned it to 0 and the
    // text's length changes with the count.
    m_chip->setFixedWidth(int(std::ceil(double(m_chip->fontMetrics().horizontalAdvance(m_chip->text())))) + 10);
}

void QRVNHiddenSessionsChip::refreshDirtyWorktrees(bool force)
{
    // A set, so sessions that share a worktree cost one check between them.
    QSet<QString> paths;
    for (const Session *session : hiddenSessions()) {
        if (const std::optional<QString> path = session->worktreePath())
            paths.insert(*path);
    }
    // Dropping the time stamp lets the next hidden session with a worktree be checked at once, and
    // the raised generation discards an answer still on its way.
    if (paths.isEmpty()) {
        m_checkedAt.reset();
        m_dirtyWorktrees.clear();
        ++m_generation;
        return;
    }
    const QDateTime now = m_clock();
    if (!force && m_checkedAt) {
        const qint64 elapsed = m_checkedAt->msecsTo(now);
        // A start stamp in the future (the clock went back) counts as due.
        if (elapsed >= 0 && elapsed < kThrottleMs)
            return;
    }
    // A forced check stamps the time too, so it also holds back the unforced ones that follow it.
    m_checkedAt = now;
    const quint64 generation = ++m_generation;
    QPointer<QRVNHiddenSessionsChip> self(this);
    // The worker gets copies of the paths and of the check function and reads no member of this
    // object, which the main thread may change or delete meanwhile.
    QThreadPool::globalInstance()->start([self, paths, generation, check = m_dirtyCheck]() {
        const QSet<QString> dirty = check(paths);
        // Back through the application object: the pane may be gone by now, which only
        // the main thread can tell safely.
        QMetaObject::invokeMethod(
            qApp,
            [self, dirty, generation] {
                // The test for an unchanged answer also ends the cycle: update() can start another
                // check, whose answer leads back here, and an equal set stops it.
                if (!self || generation != self->m_generation || dirty == self->m_dirtyWorktrees)
                    return;
                self->m_dirtyWorktrees = dirty;
                self->update();
            },
            Qt::QueuedConnection);
    });
}

QSet<QString> QRVNHiddenSessionsChip::uncommittedWorktrees(const QSet<QString> &worktrees)
{
    QSet<QString> dirty;
    for (const QString &path : worktrees) {
        // The diff comes first because a non-zero one settles the matter and spares the second git
        // call.
        const std::optional<WorktreeManager::DiffStat> stat = WorktreeManager::shared().diffStat(path);
        if (stat && !stat->isZero()) {
            dirty.insert(path);
            continue;
        }
        // The diff against HEAD leaves new untracked files out. A check in the background
        // must not hold the index lock that the owner's own git commands need.
        const ProcessRunner::Result status = GitRunner::run(
            {QStringLiteral("--no-optional-locks"), QStringLiteral("-C"), path, QStringLiteral("status"),
             QStringLiteral("--porcelain"), QStringLiteral("--untracked-files=normal")},
            GitRunner::Limit::status);
        // Porcelain output is empty when there is nothing to report, so one remaining character
        // marks the path dirty. A run that timed out is ignored even if it had printed something.
        if (status.exitCode == 0 && !status.timedOut && !status.stdOut.trimmed().isEmpty())
            dirty.insert(path);
    }
    return dirty;
}

QString QRVNHiddenSessionsChip::statusWord(const Session &session)
{
    // The menu's word leaves the sign-in wait to the lock marker before the name.
    return SessionTabLabel::statusLabel(session.state(), false, session.remoteLinkIfRemote());
}

QList<QRVNTabText::Run> QRVNHiddenSessionsChip::sessionTitle(const Session &session, bool hasUncommittedWork)
{
    const QString separator = QStringLiteral("  \u00B7  ");
    QList<QRVNTabText::Run> runs;
    runs << QRVNTabText::Run{SessionTabLabel::markerPrefix(session.role(), session.isAuthStalled(),
                                                           session.hasUnrelayedNotice(), session.isRemote())
                                 + SessionTabLabel::truncatedMiddle(session.name(), SessionTabLabel::menuLimit),
                             systemFont(12, QFont::Medium), Theme::text1()};
    QString status = QStringLiteral("   ") + statusWord(session);
    // A remote session shows its host in the place where a local one shows its branch, so a branch
    // is not shown for it. On branch main the run ends in "  ·  main".
    if (const std::optional<RemoteSessionSpec> remote = session.remote())
        status += separator + QLatin1Char('@') + remote->hostName;
    else if (const std::optional<QString> branch = session.branch())
        status += separator + *branch;
    runs << QRVNTabText::Run{status, systemFont(11, QFont::Normal), SessionTabLabel::stateColour(session.state())};
    if (hasUncommittedWork)
        runs << QRVNTabText::Run{separator + QStringLiteral("uncommitted"), systemFont(11, QFont::Normal),
                                 Theme::yellow()};
    return runs;
}

QMenu *QRVNHiddenSessionsChip::makeMenu()
{
    const QList<Session *> hidden = hiddenSessions();
    if (hidden.isEmpty())
        return nullptr;
    // The rows below are built before this check can answer, so they show the earlier result; the
    // new one reaches the chip, not the rows of this menu.
    refreshDirtyWorktrees(true);
    auto *menu = new QMenu(m_pane);
    menu->setStyleSheet(Theme::popupMenuStyleSheet());
    qsizetype finished = 0;
    for (const Session *session : hidden) {
        auto *action = new QWidgetAction(menu);
        action->setData(session->id().toString(QUuid::WithoutBraces));
        action->setDefaultWidget(new HiddenSessionRow(sessionTitle(*session, hasUncommittedWork(*session)), action, menu));
        QPointer<QRVNHiddenSessionsChip> self(this);
        connect(action, &QAction::triggered, this, [self, action] {
            if (self)
                self->sessionPicked(action->data().toString());
        });
        menu->addAction(action);
        if (isFinished(*session))
            ++finished;
    }
    menu->addSeparator();
    // The number is a snapshot. closeFinished() tests the sessions again when the item is chosen,
    // so it may close more or fewer.
    if (finished > 0)
        menu->addAction(QStringLiteral("Close finished (") + QString::number(finished) + QLatin1Char(')'), this,
                        [this] { closeFinished(); });
    menu->addAction(QStringLiteral("Show All"), this, [this] { showAll(); });
    return menu;
}

QPoint QRVNHiddenSessionsChip::menuPosition() const
{
    // isHidden() asks about the chip's own flag, which update() sets. Without the chip, a pane 300
    // wide puts the menu at x 260 on its top edge.
    if (!m_chip->isHidden())
        return m_chip->mapToGlobal(QPoint(0, m_chip->height() + 4));
    // Qt's y grows downward: the pane's top is its 0.
    return m_pane->mapToGlobal(QPoint(m_pane->width() - 40, 0));
}

void QRVNHiddenSessionsChip::showMenu()
{
    QMenu *menu = makeMenu();
    if (!menu) {
        // Asked for from the main menu with nothing hidden: a menu that says so answers.
        if (!m_pane)
            return;
        menu = new QMenu(m_pane);
        menu->addAction(QStringLiteral("No hidden sessions"))->setEnabled(false);
    }
    // popup() returns at once, so the menu has to outlive this call. Without the attribute each
    // opening would leave another menu behind as a child of the pane.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(menuPosition());
}

void QRVNHiddenSessionsChip::sessionPicked(const QString &representedObject)
{
    // Text that is not a valid id parses to a null one and is ignored.
    const QUuid id = QUuid::fromString(representedObject);
    if (id.isNull() || !m_pane)
        return;
    m_pane->revealSession(id);
}

void QRVNHiddenSessionsChip::showAll()
{
    if (!m_pane)
        return;
    SessionManager *manager = m_pane->sessionManager();
    // The loop runs over a list of its own, so bringing a session back may change the manager's
    // list without disturbing it.
    for (const Session *session : hiddenSessions())
        manager->undismissSession(session->id());
}

void QRVNHiddenSessionsChip::closeFinished()
{
    if (!m_pane)
        return;
    // Ids are gathered before anything closes, since closing goes by index and an index may shift.
    // If closing entry 0 moves the rest up, the session at 1 is then found at 0; an id no longer
    // listed is passed over.
    QList<QUuid> finished;
    for (const Session *session : hiddenSessions()) {
        if (isFinished(*session))
            finished << session->id();
    }
    SessionManager *manager = m_pane->sessionManager();
    for (const QUuid &id : finished) {
        const QList<Session *> &sessions = manager->sessions();
        for (qsizetype i = 0; i < sessions.size(); ++i) {
            if (sessions.at(i)->id() == id) {
                manager->closeSession(i);
                break;
            }
        }
    }
}
