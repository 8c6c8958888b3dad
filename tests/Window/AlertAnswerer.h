#pragma once
// Under X: answers each message box that comes up with a real click on the button of the
// next title, after a screenshot of it.

#include "XHarness.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

struct ShownAlert
{
    QString text;
    QString informativeText;
};

class AlertAnswerer : public QObject
{
public:
    QStringList answers; // button titles, in order
    QString shotPrefix;
    QList<ShownAlert> shown;

    AlertAnswerer()
    {
        m_timer.setInterval(200);
        connect(&m_timer, &QTimer::timeout, this, [this] { look(); });
        m_timer.start();
    }

private:
    void look()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || box == m_handled || !box->isVisible() || answers.isEmpty())
            return;
        m_handled = box;
        shown.append({box->text(), box->informativeText()});
        XHarness::screenshot(shotPrefix + QString::number(shown.size()));
        const QString title = answers.takeFirst();
        for (QAbstractButton *button : box->buttons()) {
            if (button->text() == title)
                XHarness::click(button->mapToGlobal(button->rect().center()));
        }
    }

    QTimer m_timer;
    QPointer<QMessageBox> m_handled;
};

