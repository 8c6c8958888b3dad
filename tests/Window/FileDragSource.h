#pragma once
// Files dragged in from another X client, as from a file manager: the drag-source fixture
// runs as a process of its own with the files on its command line, its window is placed
// on the screen with xdotool, and a drag with the real pointer carries its file URLs over
// XDND to whatever window is under the pointer when the button goes up.

#include "XApp.h"

#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTest>

class FileDragSource
{
public:
    ~FileDragSource()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(10000)) {
                m_process.kill();
                m_process.waitForFinished();
            }
        }
    }

    // Empty once the source's window shows with its top-left near `at`, else the step
    // that did not come.
    QString start(const QStringList &paths, const QPoint &at)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(QRVN_DRAG_SOURCE), paths);
        if (!m_process.waitForStarted(30000))
            return QStringLiteral("the drag source did not start: ") + m_process.errorString();
        if (!QTest::qWaitFor([this] { return output().contains(QLatin1String("ready\n")); }, 30000))
            return QStringLiteral("the drag source did not show its window");
        std::optional<XApp::XWindow> window;
        if (!QTest::qWaitFor([&] { return (window = XApp::findWindow(QStringLiteral("^qrvn drag source$"))).has_value(); },
                             30000))
            return QStringLiteral("the drag source's window was not found");
        if (!run({QStringLiteral("windowmove"), QStringLiteral("--sync"), window->id, QString::number(at.x()),
                  QString::number(at.y())}))
            return QStringLiteral("xdotool could not move the drag source's window");
        // The window manager puts its frame around the window; where it lands is read back.
        if (!QTest::qWaitFor(
                [&] {
                    m_geometry = XApp::absoluteGeometry(window->id);
                    return (m_geometry.topLeft() - at).manhattanLength() < 80;
                },
                10000))
            return QStringLiteral("the drag source's window did not move");
        return {};
    }

    QRect geometry() const { return m_geometry; }

    // Presses the left button on the source, moves the pointer to `target` in steps and
    // releases it there. Each step waits long enough for the target's XDND status to come
    // back, as a release before any status is a cancelled drag. False when xdotool failed.
    bool dropAt(const QPoint &target)
    {
        const QPoint from = m_geometry.center();
        bool moved = true;
        const auto moveTo = [&moved](const QPoint &at) {
            moved = moved && run({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
            QTest::qWait(80);
        };
        moveTo(from);
        if (!moved || !run({QStringLiteral("mousedown"), QStringLiteral("1")}))
            return false;
        QTest::qWait(200);
        constexpr int steps = 10;
        for (int step = 1; step <= steps; ++step)
            moveTo(from + (target - from) * step / steps);
        // A last small move over the target, then a pause for its answer.
        moveTo(target + QPoint(2, 2));
        QTest::qWait(300);
        return run({QStringLiteral("mouseup"), QStringLiteral("1")}) && moved;
    }

    // True once the source has heard that its one drag ended in a copy; false when it
    // ended otherwise or not within a few seconds.
    bool tookTheDrop()
    {
        if (!QTest::qWaitFor([this] { return output().contains(QLatin1String("dragged ")); }, 15000))
            return false;
        return output().contains(QLatin1String("dragged copy\n"));
    }

private:
    QString output()
    {
        m_output += QString::fromUtf8(m_process.readAllStandardOutput());
        return m_output;
    }

    static bool run(const QStringList &arguments)
    {
        QProcess xdotool;
        xdotool.start(QStringLiteral("xdotool"), arguments);
        return xdotool.waitForFinished(30000) && xdotool.exitStatus() == QProcess::NormalExit && xdotool.exitCode() == 0;
    }

    QProcess m_process;
    QString m_output;
    QRect m_geometry;
};
