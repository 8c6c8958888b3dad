#pragma once
// A button whose action closes or moves what stands under it at once (a tab's "×", a
// dashboard card's Terminate): the tab or card that comes to stand there next was never
// aimed at, so the second click of a double click counts for nothing.

#include <QMouseEvent>
#include <QPushButton>

class SingleClickButton : public QPushButton
{
public:
    using QPushButton::QPushButton;

protected:
    void mouseDoubleClickEvent(QMouseEvent *event) override { event->accept(); }
};
