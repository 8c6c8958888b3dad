#pragma once
// A window-sized host with the review panel laid over it as the project window lays it,
// above a white view that stands for the terminals, for the tests of the pill and the
// shadow; and what those tests read of the review.

#include "Platform/UserDefaults.h"
#include "QRVNDiffReviewPanel.h"
#include "QRVNReviewPill.h"

#include <QPropertyAnimation>
#include <QWidget>

struct ReviewStage
{
    QWidget host;
    QWidget *below = nullptr;
    QRVNDiffReviewPanel *panel = nullptr;

    explicit ReviewStage(QSize size = QSize(1000, 700))
    {
        host.resize(size);
        below = new QWidget(&host);
        below->setGeometry(host.rect());
        below->setAutoFillBackground(true);
        QPalette palette = below->palette();
        palette.setColor(QPalette::Window, Qt::white);
        below->setPalette(palette);
        panel = new QRVNDiffReviewPanel(&host);
        panel->setGeometry(24, 40, size.width() - 48, size.height() - 100);
        host.show();
    }

    static void setAutoMerge(bool enabled, qint64 seconds)
    {
        UserDefaults::standard().setValue(QStringLiteral("quorvane.merge.autoConfirm"), enabled);
        UserDefaults::standard().setValue(QStringLiteral("quorvane.merge.autoConfirmSeconds"), seconds);
    }

    static QPropertyAnimation *animation(QRVNReviewPill *pill, const char *name)
    {
        return pill->findChild<QPropertyAnimation *>(QLatin1String(name));
    }

    static bool entranceRunning(QRVNReviewPill *pill)
    {
        for (const char *name : {"pillFade", "pillPop", "pillPulse"}) {
            if (animation(pill, name)->state() == QAbstractAnimation::Running)
                return true;
        }
        return false;
    }

    // The shadow sits right under the panel among the panel's siblings.
    static bool shadowRightUnderPanel(const QRVNDiffReviewPanel *panel, const QObject *shadow)
    {
        const QObjectList &siblings = panel->parent()->children();
        const qsizetype at = siblings.indexOf(shadow);
        return at >= 0 && siblings.indexOf(panel) == at + 1;
    }
};
