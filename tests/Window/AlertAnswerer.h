#pragma once
// Under X: answers each message box that comes up with a real click on the button of the
// next title, after a screenshot of it.

#include "XHarness.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QtTest>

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
        if (!box || !box->isVisible())
            return;
        if (box == m_handled) {
            // On a loaded display the window manager may still have been placing the box
            // when it was clicked, and the click went past it: click again.
            if (m_clickedAt.elapsed() > 2000)
                press(box, m_title);
            return;
        }
        if (answers.isEmpty())
            return;
        m_handled = box;
        m_title = answers.takeFirst();
        shown.append({box->text(), box->informativeText()});
        if (QTest::qWaitForWindowExposed(box, 5000))
            QTest::qWait(100); // let it draw
        XHarness::screenshot(shotPrefix + QString::number(shown.size()));
        press(box, m_title);
    }

    void press(QMessageBox *box, const QString &title)
    {
        m_clickedAt.start();
        for (QAbstractButton *button : box->buttons()) {
            if (button->text() == title) {
                // A sheet deletes itself once answered, buttons and all.
                XHarness::click(button->mapToGlobal(button->rect().center()));
                return;
            }
        }
    }

    QTimer m_timer;
    QPointer<QMessageBox> m_handled;
    QString m_title;
    QElapsedTimer m_clickedAt;
};
