#pragma once
// The popover of the status bar's inbox button: every open window's agent sessions that
// wait for the owner (asking, needing attention or finished), each with its state dot,
// its name and project, and the last line of text on its screen. A click brings that
// window forward on that tab. The rows are a snapshot of the last reload().

#include "QRVNInboxEntry.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>

class ClickableRow;
class QLabel;
class QScrollArea;
class QVBoxLayout;

class QRVNInbox : public QWidget
{
    Q_OBJECT
public:
    using Entry = QRVNInboxEntry;
    // The project windows to walk, in order; by default the application delegate's.
    using WindowSource = std::function<QList<QRVNWindowController *>()>;

    explicit QRVNInbox(QWidget *parent = nullptr);

    void setWindowSource(WindowSource source) { m_windows = std::move(source); }

    void reload();
    // True when a listed session needs attention; asking and finished ones are not urgent.
    static bool hasUrgent(const QList<QRVNWindowController *> &windows);
    static bool hasUrgent();
    void rowClicked(ClickableRow *sender);
    static QString lastNonBlankLine(const QString &text);
    // What a row shows of a screen: the agent's last message above its input box, else the
    // last non-blank line above the box, else the screen's last non-blank line.
    static QString previewLine(const QString &screen);

    // The waiting sessions of `windows`, window by window, each window's in tab order.
    static QList<Entry> collectEntries(const QList<QRVNWindowController *> &windows);
    static QList<QRVNWindowController *> delegateWindows();

    // A row's texts, as shown.
    static QString titleText(const Entry &entry);
    static QString statusText(const Entry &entry);
    static QString detailText(const Entry &entry);
    static QString toolTipText(const Entry &entry);

    // The windows this inbox walks now.
    QList<QRVNWindowController *> windows() const;

    QList<ClickableRow *> rows() const { return m_rows; }
    QLabel *emptyLabel() const { return m_emptyLabel; }

Q_SIGNALS:
    // A row brought its session forward; closing the list is left to its owner.
    void sessionShown();

private:
    ClickableRow *makeRow(const Entry &entry);

    WindowSource m_windows;
    QWidget *m_stack = nullptr;
    QVBoxLayout *m_stackLayout = nullptr;
    QScrollArea *m_scroll = nullptr;
    QLabel *m_emptyLabel = nullptr;
    QList<ClickableRow *> m_rows;
};
