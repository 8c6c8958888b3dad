// The pane's tab strip: rebuilt from scratch, but only when its signature changed.

#include "Agent/Providers/AgentProvider.h"
#include "QRVNFileEditor.h"
#include "QRVNFileTreeView.h"
#include "QRVNTab.h"
#include "QRVNTabStripScrollView.h"
#include "QRVNTerminalPane.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionTabLabel.h"
#include "SessionVisibility.h"
#include "TabStripFit.h"
#include "TabStripSignature.h"
#include "Theme.h"
#include "WindowText.h"

#include <QAction>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>

namespace {
QFont systemFont(int pointSize, bool semibold)
{
    QFont font;
    font.setPointSize(pointSize);
    font.setWeight(semibold ? QFont::DemiBold : QFont::Normal);
    return font;
}

std::optional<QColor> callingColour(const Session &session, bool active)
{
    if (active)
        return std::nullopt;
    if (session.state() == SessionState::userInput)
        return Theme::accent();
    if (session.state() == SessionState::needsAttention)
        return Theme::red();
    return std::nullopt;
}

QString roleLabel(const Session &session)
{
    return SessionTabLabel::roleTitle(session.role()).value_or(TabStripSignature::shownName(session.name()));
}
}

QString QRVNTerminalPane::tabsSignature() const
{
    SessionManager *manager = sessionManager();
    return TabStripSignature::of(manager->sessions(), manager->activeSessionIndex(), m_selectedFile, m_openFiles,
                                 [this](const QString &path) {
                                     const QRVNFileEditor *editor = m_fileEditors.value(path);
                                     return editor && editor->isDirty();
                                 });
}

void QRVNTerminalPane::rebuildTabs()
{
    const QString signature = tabsSignature();
    if (m_lastTabsSignature == signature)
        return;
    m_lastTabsSignature = signature;

    // A menu or dialog opened from a tab may still be running under it: tabs go later.
    for (QRVNTab *tab : std::as_const(m_tabViews)) {
        tab->hide();
        m_tabStack->layout()->removeWidget(tab);
        tab->deleteLater();
    }
    m_tabViews.clear();
    dropViewsOfGoneSessions();

    SessionManager *manager = sessionManager();
    auto *row = static_cast<QHBoxLayout *>(m_tabStack->layout());
    bool hasActiveTab = false;
    for (const qint64 index : SessionVisibility::groupedVisibleOrder(manager->sessions())) {
        QRVNTab *tab = makeSessionTab(index);
        row->addWidget(tab);
        tab->show();
        m_tabViews << tab;
        hasActiveTab = hasActiveTab || tab->isActive();
    }
    for (const QString &path : std::as_const(m_openFiles)) {
        QRVNTab *tab = makeFileTab(path);
        row->addWidget(tab);
        tab->show();
        m_tabViews << tab;
        hasActiveTab = hasActiveTab || tab->isActive();
    }
    fitTabs();
    if (hasActiveTab)
        scrollActiveTabIntoView();
    updateHiddenChip();
    showContent();
}

QScrollArea *QRVNTerminalPane::tabScroll() const
{
    return m_tabScroll;
}

void QRVNTerminalPane::scrollActiveTabIntoView()
{
    // Deferred, so that it measures the tabs once layout has placed them; the pane is the
    // context, and a rebuild in between leaves the newest active tab to find.
    QTimer::singleShot(0, this, [this] {
        for (QRVNTab *tab : std::as_const(m_tabViews)) {
            if (tab->isActive()) {
                m_tabScroll->ensureWidgetVisible(tab, QRVNTabStripScrollView::fadeWidth, 0);
                return;
            }
        }
    });
}

void QRVNTerminalPane::fitTabs()
{
    QList<TabStripFit::Tab> widths;
    for (const QRVNTab *tab : std::as_const(m_tabViews))
        widths << TabStripFit::Tab{tab->naturalWidth(), tab->floorWidth()};
    const QList<int> fitted = TabStripFit::widths(widths, m_tabScroll->viewport()->width());
    for (qsizetype i = 0; i < m_tabViews.size(); ++i)
        m_tabViews.at(i)->setFitWidth(fitted.at(i));
    m_tabStack->adjustSize();
    updateTabOverflow();
}

void QRVNTerminalPane::updateTabOverflow()
{
    if (!m_tabOverflow)
        return; // the strip reports its edges before the bar has made the control
    const bool overflows = m_tabScroll->hasTabsPastLeft() || m_tabScroll->hasTabsPastRight();
    if (m_tabOverflow->isVisibleTo(m_tabBar) != overflows)
        m_tabOverflow->setVisible(overflows);
}

QRVNTab *QRVNTerminalPane::makeSessionTab(qint64 index)
{
    SessionManager *manager = sessionManager();
    const Session &session = *manager->sessions().at(index);
    const bool active = !m_selectedFile && index == manager->activeSessionIndex();
    const std::optional<QColor> calling = callingColour(session, active);

    auto *tab = new QRVNTab(QRVNTab::Kind::session, active, m_tabStack);
    tab->setToolTip(WindowText::plainToolTip(SessionTabLabel::tooltip(
        session.role(), session.name(), session.branch(), session.isAuthStalled(), session.remoteDescription())));
    tab->dot()->setLook(calling.value_or(session.agent().accentColor()), calling.has_value());
    if (const std::optional<QString> branch = session.branch())
        tab->setStripe(Theme::branchColor(*branch));

    QColor colour = active ? Theme::text1() : Theme::text2();
    if (session.isAuthStalled())
        colour = Theme::red();
    else if (calling)
        colour = *calling;
    QList<QRVNTabText::Run> runs;
    const QString marker = SessionTabLabel::markerPrefix(session.role(), session.isAuthStalled(),
                                                         session.hasUnrelayedNotice(), session.isRemote());
    if (!marker.isEmpty())
        runs << QRVNTabText::Run{marker, systemFont(10, false), std::nullopt};
    runs << QRVNTabText::Run{roleLabel(session) + QLatin1Char(' '), systemFont(12, active), colour};
    tab->title()->setRuns(runs);

    const std::optional<RemoteSessionSpec> remote = session.remote();
    // A tab whose link is down says so where its branch or host is, until it is back:
    // its screen is the last one seen and nothing typed reaches it.
    const std::optional<RemoteLinkState> link = session.remoteLinkIfRemote();
    if (link && link->isDisconnected()) {
        tab->subtitle()->setRuns({{SessionTabLabel::statusLabel(session.state(), false, link), systemFont(10, true),
                                   Theme::red()}});
    } else {
        tab->subtitle()->setRuns({{SessionTabLabel::subtitle(session.branch(), remote ? std::optional<QString>(remote->hostName)
                                                                                       : std::nullopt),
                                   systemFont(10, false), active ? Theme::text2() : Theme::text3()}});
    }

    QPointer<QRVNTerminalPane> weak(this);
    auto clicked = [weak, index] {
        if (!weak)
            return;
        weak->m_selectedFile.reset();
        weak->sessionManager()->switchTo(index);
    };
    tab->title()->onClick = clicked;
    tab->subtitle()->onClick = clicked;
    tab->title()->onDoubleClick = [weak, index] {
        if (weak)
            weak->promptRenameSession(index);
    };
    QObject::connect(tab->closeButton(), &QPushButton::clicked, this, [this, index] { requestCloseSession(index); });
    tab->onContextMenu = [weak, index](const QPoint &at) {
        if (!weak)
            return;
        QMenu *menu = weak->makeTabContextMenu(index);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(at);
    };
    return tab;
}

QMenu *QRVNTerminalPane::makeTabContextMenu(qint64 index)
{
    auto *menu = new QMenu(this);
    const QList<Session *> &sessions = sessionManager()->sessions();
    const bool known = index >= 0 && index < sessions.size();
    // The menu stays open while other sessions may close (a crown closing a worker, a host
    // dropping one): an item chosen then acts on the tab it was opened on, found again by
    // its id, or on nothing when that session went too.
    const QUuid id = known ? sessions.at(index)->id() : QUuid();
    auto indexNow = [this, id, index]() -> qint64 {
        if (id.isNull())
            return index;
        return sessionManager()->sessions().indexOf(sessionManager()->sessionWithId(id));
    };
    menu->addAction(QStringLiteral("Rename…"), this, [this, indexNow] { promptRenameSession(indexNow()); });
    QAction *hide = menu->addAction(QStringLiteral("Hide Tab"), this, [this, indexNow] { hideSession(indexNow()); });
    hide->setToolTip(QStringLiteral("Keep the session running, without a tab. Bring it back from the sidebar."));
    menu->setToolTipsVisible(true);
    if (known && sessions.at(index)->isRemote()) {
        QAction *reconnect = menu->addAction(QStringLiteral("Reconnect"), this, [this, indexNow] {
            const qint64 now = indexNow();
            const QList<Session *> &current = sessionManager()->sessions();
            if (now < 0 || now >= current.size())
                return;
            Session *session = current.at(now);
            if (session->isRemoteDisconnected() && session->reconnectRemote())
                session->reconnectRemote()();
        });
        reconnect->setEnabled(sessions.at(index)->isRemoteDisconnected());
    }
    menu->addSeparator();
    menu->addAction(QStringLiteral("Close Session"), this, [this, indexNow] { requestCloseSession(indexNow()); });
    return menu;
}

QRVNTab *QRVNTerminalPane::makeFileTab(const QString &path)
{
    const bool selected = m_selectedFile == path;
    const QRVNFileEditor *editor = m_fileEditors.value(path);
    const bool dirty = editor && editor->isDirty();
    auto *tab = new QRVNTab(QRVNTab::Kind::file, selected, m_tabStack);
    tab->setToolTip(WindowText::plainToolTip(QRVNFileTreeView::abbreviateHome(path)));
    const QColor colour = dirty ? Theme::accent() : selected ? Theme::text1() : Theme::text2();
    // The whole name while the strip has room; the strip narrows the tab when it has not,
    // and the name is then cut so that its extension still shows. The dirty mark stays.
    tab->title()->setRuns({{QStringLiteral("\U0001F4C4 "), systemFont(9, false), Theme::text2(), QRVNTabText::Cut::none},
                           {QFileInfo(path).fileName(), systemFont(12, selected), colour, QRVNTabText::Cut::fileName},
                           {dirty ? QStringLiteral(" \u25CF ") : QStringLiteral(" "), systemFont(12, selected), colour,
                            QRVNTabText::Cut::none}});
    tab->subtitle()->setRuns(
        {{SessionTabLabel::folderLine(path), systemFont(10, false), selected ? Theme::text2() : Theme::text3()}});
    QPointer<QRVNTerminalPane> weak(this);
    auto clicked = [weak, path] {
        if (weak)
            weak->selectFileTab(path);
    };
    tab->title()->onClick = clicked;
    tab->subtitle()->onClick = clicked;
    QObject::connect(tab->closeButton(), &QPushButton::clicked, this, [this, path] { requestCloseFile(path); });
    return tab;
}
