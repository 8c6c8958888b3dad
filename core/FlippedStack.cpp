#include "FlippedStack.h"

#include <QVBoxLayout>

FlippedStack::FlippedStack(QWidget *parent) : QWidget(parent), m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    m_layout->setAlignment(Qt::AlignTop);
}

void FlippedStack::addArrangedSubview(QWidget *view)
{
    m_layout->addWidget(view);
}

void FlippedStack::removeAllArrangedSubviews()
{
    // From the end: taking the first of thousands of rows moves all the others each time.
    while (QLayoutItem *item = m_layout->count() ? m_layout->takeAt(m_layout->count() - 1) : nullptr) {
        delete item->widget();
        delete item;
    }
}

void FlippedStack::replaceArrangedSubviews(const std::function<QList<QWidget *>()> &make)
{
    // A row added to a shown list is shown on its own later, and each showing lays out
    // the whole list again, so a folder of thousands of files held the window for
    // minutes. Hidden while it changes, the list is laid out and its rows shown once.
    const bool shown = !isHidden();
    if (shown)
        hide();
    removeAllArrangedSubviews();
    for (QWidget *view : make())
        m_layout->addWidget(view);
    if (shown)
        show();
}

QList<QWidget *> FlippedStack::arrangedSubviews() const
{
    QList<QWidget *> views;
    for (int i = 0; i < m_layout->count(); ++i) {
        if (QWidget *view = m_layout->itemAt(i)->widget())
            views.append(view);
    }
    return views;
}
