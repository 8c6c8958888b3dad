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
    for (QWidget *view : arrangedSubviews()) {
        m_layout->removeWidget(view);
        delete view;
    }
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
