#pragma once
// The composer's completion menu: a rounded panel of 22-point rows, at most eight in
// view and the rest scrolled, the highlighted one kept visible. The rows take no clicks:
// the message field's keys drive the menu, and the pointer can only scroll it.

#include "Chat/ChatCompletionController.h"

#include <QList>
#include <QWidget>

class FlippedStack;
class QScrollArea;

class ChatCompletionMenuView : public QWidget
{
public:
    static constexpr int kRowHeight = 22;
    static constexpr int kVisibleRows = 8;
    static constexpr int kInset = 4;

    explicit ChatCompletionMenuView(QWidget *parent = nullptr);

    // Rebuilds the rows; hidden without any, else 8 + 22 × min(rows, 8) points high.
    void update(const QList<ChatCompletionController::Row> &rows);

    QScrollArea *scrollView() const { return m_scrollView; }
    FlippedStack *stack() const { return m_stack; }
    QList<QWidget *> rowViews() const { return m_rowViews; }
    // The row each view shows, in order.
    QList<ChatCompletionController::Row> shownRows() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void layOut();

    QScrollArea *m_scrollView;
    FlippedStack *m_stack;
    QList<QWidget *> m_rowViews;
};
