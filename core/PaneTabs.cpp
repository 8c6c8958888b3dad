/*
 * Numbers a pane's visible sessions and then its open files as one run of positions. A step works
 * out a position and goes through the same switch as a direct jump.
 */
#include "PaneTabs.h"

#include "QRVNTerminalPane.h"
#include "SessionManager.h"
#include "SessionVisibility.h"

void PaneTabs::switchTo(QRVNTerminalPane &pane, qint64 ordinal)
{
    const QList<qsizetype> order = SessionVisibility::groupedVisibleOrder(pane.sessionManager()->sessions());
    const QStringList &files = pane.openFiles();
    if (ordinal < 0)
        return;
    if (ordinal < order.size())
        pane.switchToSession(order.at(ordinal));
    else if (ordinal - order.size() < files.size())
        pane.selectFileTab(files.at(ordinal - order.size()));
}

void PaneTabs::switchBy(QRVNTerminalPane &pane, int step)
{
    const QList<qsizetype> order = SessionVisibility::groupedVisibleOrder(pane.sessionManager()->sessions());
    const QStringList &files = pane.openFiles();
    const qint64 count = order.size() + files.size();
    if (count == 0)
        return;
    const std::optional<QString> file = pane.selectedFile();
    // The order holds session indexes, so the active one is searched for its position; -1 means it
    // is not among the visible ones.
    const qint64 shown = file ? order.size() + files.indexOf(*file)
                              : order.indexOf(pane.sessionManager()->activeSessionIndex());
    // With no tab shown, the first step forward lands on the first tab and back on the last.
    const qint64 from = shown >= 0 ? shown : (step > 0 ? -1 : count);
    // A remainder can be negative in C++, hence the second addition: with 5 tabs, back from 0
    // gives -1 % 5 = -1, then 4.
    switchTo(pane, ((from + step) % count + count) % count);
}
