#pragma once
// One row of the crown conversation picker: a title, a subtitle, an optional leading
// symbol and, at its trailing edge, a delete button shown while the pointer is over the
// row, or an "OPEN"/"RUNNING" badge. It activates on a release inside itself.

#include "Agent/Catalog/AgentIcon.h"

#include <QToolButton>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;

// The borderless trash button of a row: grey, red while the pointer is over it.
class PickerDeleteButton : public QToolButton
{
public:
    explicit PickerDeleteButton(QWidget *parent = nullptr);

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void tint(const QColor &colour);
};

class PickerRowView : public QWidget
{
public:
    explicit PickerRowView(QWidget *parent = nullptr);

    std::function<void()> onActivate;
    // Called when the pointer enters the row (not when the row merely appears under a
    // pointer that has not moved since).
    std::function<void()> onHover;
    std::function<void()> onDelete;

    void setTexts(const QString &title, const QFont &titleFont, const QColor &titleColour, const QString &subtitle,
                  const QFont &subtitleFont, const QColor &subtitleColour);
    void setLeadingIcon(const AgentIcon &icon);
    void setBadge(const QString &text, const QColor &colour);
    void setDeletable();
    void setSelected(bool selected);
    // The pointer position at which hover does not count yet (see onHover).
    void setRestingPointer(const QPoint &globalPosition);

    bool isSelected() const { return m_selected; }
    QString title() const { return m_title; }
    QString subtitle() const { return m_subtitle; }
    QLabel *titleLabel() const { return m_titleLabel; }
    QLabel *subtitleLabel() const { return m_subtitleLabel; }
    QLabel *badge() const { return m_badge; }
    PickerDeleteButton *deleteButton() const { return m_deleteButton; }

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void deleteClicked();
    void layoutTexts();

    QString m_title;
    QString m_subtitle;
    QLabel *m_titleLabel = nullptr;
    QLabel *m_subtitleLabel = nullptr;
    QLabel *m_badge = nullptr;
    PickerDeleteButton *m_deleteButton = nullptr;
    AgentIcon m_icon;
    bool m_selected = false;
    bool m_isPressed = false;
    bool m_hoverPending = false;
    std::optional<QPoint> m_restingPointer;
};
