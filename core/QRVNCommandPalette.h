#pragma once
// The floating command palette shared by every project window: a query field over the
// commands a window hands it, filtered as the owner types, moved through with the arrow
// keys and run with Return. It knows no commands of its own.
//
// The panel is a frameless tool window that stays on top and takes focus; it does not
// close when it loses focus. A Wayland compositor may ignore where it is placed.

#include "PaletteCommand.h"

#include <QList>
#include <QObject>
#include <QPointer>

class FlippedStack;
class QLineEdit;
class QScrollArea;
class QWidget;

class QRVNCommandPalette : public QObject
{
    Q_OBJECT
public:
    static constexpr int rowHeight = 46;

    static QRVNCommandPalette &shared();
    void present(const QList<PaletteCommand> &commands);

    // The commands whose "title subtitle category", lower-cased, holds the query
    // (lower-cased, blanks and tabs trimmed) as one piece; all of them for an empty query.
    static QList<PaletteCommand> filtered(const QList<PaletteCommand> &commands, const QString &query);

    QWidget *panel() const { return m_panel; }
    QLineEdit *field() const { return m_field; }
    const QList<PaletteCommand> &filteredCommands() const { return m_filtered; }
    qsizetype selected() const { return m_selected; }
    const QList<QWidget *> &rowViews() const { return m_rowViews; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QRVNCommandPalette();
    void buildUI();
    void applyFilter(const QString &query);
    void renderRows();
    void move(qsizetype delta);
    void runSelected();
    QWidget *makeRow(const PaletteCommand &command, bool highlighted);

    QPointer<QWidget> m_panel;
    QLineEdit *m_field = nullptr;
    FlippedStack *m_stack = nullptr;
    QScrollArea *m_scroll = nullptr;
    QList<PaletteCommand> m_all;
    QList<PaletteCommand> m_filtered;
    qsizetype m_selected = 0;
    QList<QWidget *> m_rowViews;
};
