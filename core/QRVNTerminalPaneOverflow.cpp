// The strip's overflow control: a menu of every tab, for the tabs scrolled out of sight.

#include "QRVNFileEditor.h"
#include "QRVNTerminalPane.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionTabLabel.h"
#include "SessionVisibility.h"
#include "Theme.h"
#include "WindowText.h"

#include <QAction>
#include <QFileInfo>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QUuid>

namespace {
// Names come from agents and from the disk: shown as they stand, whatever they hold.
QString itemText(const QString &label, const QString &detail)
{
    // Cut first and made plain after, so the limit counts the label's own characters. Only the
    // label is shortened; the detail is shown at full length.
    const QString shownLabel = WindowText::plainMenuText(SessionTabLabel::truncatedMiddle(label, SessionTabLabel::menuLimit));
    const QString shownDetail = WindowText::plainMenuText(detail);
    // The tab character moves the detail into the menu's shortcut column. It is left out for an
    // empty detail, so such an item is just its label.
    return shownDetail.isEmpty() ? shownLabel : shownLabel + QLatin1Char('\t') + shownDetail;
}

QAction *addTabItem(QMenu *menu, const QString &text, bool shown)
{
    // Qt flips the tick of a checkable item when it is clicked. That does no harm here, because
    // the menu is built afresh from the pane's state each time it is opened.
    QAction *item = menu->addAction(text);
    item->setCheckable(true);
    item->setChecked(shown);
    if (shown) {
        QFont font = item->font();
        font.setWeight(QFont::DemiBold);
        item->setFont(font);
    }
    return item;
}
}

// Lists the visible sessions in their grouped order, then the open files. A session is ticked only
// while no file is selected, so a session and a file are never ticked together.
QMenu *QRVNTerminalPane::makeTabOverflowMenu()
{
    auto *menu = new QMenu(this);
    menu->setStyleSheet(Theme::popupMenuStyleSheet());
    QPointer<QRVNTerminalPane> weak(this);
    SessionManager *manager = sessionManager();
    const QList<Session *> &sessions = manager->sessions();
    // These are positions in the manager's full list, not in the menu, which is why they can be
    // compared with the active index. With an order of 2, 0 the first item is session 2.
    for (const qint64 index : SessionVisibility::groupedVisibleOrder(sessions)) {
        const Session &session = *sessions.at(index);
        const QString marker = SessionTabLabel::markerPrefix(session.role(), session.isAuthStalled(),
                                                             session.hasUnrelayedNotice(), session.isRemote());
        const QString label = SessionTabLabel::roleTitle(session.role()).value_or(session.name());
        const std::optional<RemoteSessionSpec> remote = session.remote();
        const QString detail = SessionTabLabel::subtitle(
            session.branch(), remote ? std::optional<QString>(remote->hostName) : std::nullopt);
        QAction *item = addTabItem(menu, itemText(marker + label, detail),
                                   !m_selectedFile && index == manager->activeSessionIndex());
        // By id: the list may change while the menu is open.
        const QUuid id = session.id();
        connect(item, &QAction::triggered, this, [weak, id] {
            if (weak)
                weak->revealSession(id);
        });
    }
    for (const QString &path : std::as_const(m_openFiles)) {
        // A path without an editor gives null and is listed without the unsaved mark.
        const QRVNFileEditor *editor = m_fileEditors.value(path);
        QString label = QStringLiteral("\U0001F4C4 ") + QFileInfo(path).fileName();
        if (editor && editor->isDirty())
            label += QStringLiteral(" \u25CF");
        QAction *item = addTabItem(menu, itemText(label, SessionTabLabel::folderLine(path)), m_selectedFile == path);
        connect(item, &QAction::triggered, this, [weak, path] {
            // The file may have been closed while the menu was open, so the path is looked up
            // again. Sessions need no such test here, as revealSession ignores an id it cannot
            // find.
            if (weak && weak->m_openFiles.contains(path))
                weak->selectFileTab(path);
        });
    }
    return menu;
}

void QRVNTerminalPane::showTabOverflowMenu()
{
    QMenu *menu = makeTabOverflowMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Under the control, its right edge on the control's, as the bar ends there.
    const QPoint corner = m_tabOverflow->isVisible()
                              ? m_tabOverflow->mapToGlobal(QPoint(m_tabOverflow->width(), m_tabOverflow->height() + 4))
                              : mapToGlobal(QPoint(width() - 40, 0));
    // popup wants the top left corner, so the menu's width is taken off. It has not been laid out
    // on screen yet, hence the size hint: a corner at x 900 and a hint of 240 open it at 660.
    menu->popup(corner - QPoint(menu->sizeHint().width(), 0));
}
