#pragma once
// The row of every list panel: highlights under the pointer while its window is active,
// shows a pressed state, and on release sends its action with itself as the sender. It
// carries in its own fields what its list needs to know about the item it shows; the
// panels lay out its content.

#include "QRVNInboxEntry.h"

#include <QColor>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class ClickableRow : public QWidget
{
public:
    // What takes a row's click when the row's target is gone or was never given: the
    // nearest ancestor widget implementing it (Qt has no responder chain).
    class Handler
    {
    public:
        virtual ~Handler() = default;
        virtual void clickableRowClicked(ClickableRow *sender) = 0;
    };

    using Action = std::function<void(ClickableRow *sender)>;

    // `action` runs only while `target` lives; without an action the row only highlights.
    ClickableRow(QObject *target, Action action, QWidget *parent = nullptr);

    // The list's payload; a list sets only the fields of its own kind.
    std::optional<QString> worktreeName;
    std::optional<QString> worktreePath;
    bool isBaseWorktree = false;
    std::optional<QString> filePath;
    bool isDirectory = false;
    std::optional<int> sessionIndex;
    std::optional<QRVNInboxEntry> inboxEntry;

    QObject *target() const { return m_target; }
    bool hasAction() const { return bool(m_action); }
    // The highlight now painted: transparent, hovered or pressed.
    QColor background() const { return m_background; }

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;

private:
    void setBackground(const QColor &colour);
    void sendAction();

    QPointer<QObject> m_target;
    Action m_action;
    QColor m_background = Qt::transparent;
};
