#pragma once
// A menu row drawn by a widget of its own (a QWidgetAction's): it is lit while it is the
// menu's active item, so the mouse and the arrow keys light one row, the one Return picks.
// The row covers its item, so the menu sees no mouse over it: entering the row makes its
// item the active one.

#include <QEnterEvent>
#include <QMenu>
#include <QPointer>
#include <QWidget>
#include <QWidgetAction>

class MenuActionRow : public QWidget
{
public:
    MenuActionRow(QWidgetAction *action, QMenu *menu)
        : QWidget(menu)
        , m_action(action)
        , m_menu(menu)
    {
        setMouseTracking(true);
        // The menu names its new active item, by key or by mouse; the row left behind and
        // the row reached both repaint.
        QObject::connect(menu, &QMenu::hovered, this, [this] { update(); });
    }
    bool isLit() const { return m_menu && m_action && m_menu->activeAction() == m_action; }

protected:
    void enterEvent(QEnterEvent *) override
    {
        if (m_menu && m_action && m_menu->activeAction() != m_action)
            m_menu->setActiveAction(m_action);
        update();
    }
    void leaveEvent(QEvent *) override { update(); }

    QPointer<QWidgetAction> m_action;
    QPointer<QMenu> m_menu;
};
