#pragma once
// Driving the built application on the X harness from outside: its windows are found by
// name with xdotool and clicked at points read from the same widgets built in the test
// process at the same size (they share the code and the fonts).

#include "QRVNMainMenu.h"
#include "QRVNProjectLauncher.h"
#include "TestHome.h"
#include "XHarness.h"

#include <QFile>
#include <QHash>
#include <QPoint>
#include <QProcess>
#include <QMenuBar>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QWidget>

#include <optional>

namespace XApp {
inline QString runText(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    process.waitForFinished(30000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The last X window whose name matches, with its place on the screen.
struct XWindow
{
    QString id;
    QRect geometry;
};
// xwininfo's absolute place of an X window: under a window manager that puts a frame
// around the window, xdotool's getwindowgeometry adds the frame's offset once more.
inline QRect absoluteGeometry(const QString &id)
{
    QProcess info;
    info.start(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id});
    info.waitForFinished(30000);
    QHash<QString, int> values;
    for (const QString &line : QString::fromUtf8(info.readAllStandardOutput()).split(QLatin1Char('\n')))
        values.insert(line.section(QLatin1Char(':'), 0, 0).trimmed(), line.section(QLatin1Char(':'), 1).trimmed().toInt());
    return QRect(values.value(QStringLiteral("Absolute upper-left X")), values.value(QStringLiteral("Absolute upper-left Y")),
                 values.value(QStringLiteral("Width")), values.value(QStringLiteral("Height")));
}

inline std::optional<XWindow> findWindow(const QString &namePattern)
{
    const QString ids = runText({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), namePattern});
    if (ids.isEmpty())
        return std::nullopt;
    const QString id = ids.split(QLatin1Char('\n')).last();
    return XWindow{id, absoluteGeometry(id)};
}

inline QPoint centreIn(const QWidget *widget, const QWidget *window)
{
    return widget->mapTo(window, widget->rect().center());
}

// Shows a window of this process as the application shows its own (the main menu above
// it), off screen and at `size` when given; the menu bar once it shows so, else null.
inline QMenuBar *showMirror(QWidget *window, const std::optional<QSize> &size = std::nullopt)
{
    QMenuBar *bar = QRVNMainMenu::attach(window);
    window->setAttribute(Qt::WA_DontShowOnScreen);
    if (size)
        window->resize(*size);
    window->show();
    const bool shown =
        QTest::qWaitFor([&] { return window->isVisible() && (!size || window->size() == *size); });
    return shown ? bar : nullptr;
}

// A folder to put first on the PATH: a `claude` that answers the version probe and
// otherwise waits, and a failing tmux so each tab runs its own process.
inline QString fakeClaudeBin(const QString &folderName)
{
    const QString bin = TestHome::makeDir(folderName);
    const QList<std::pair<QString, QByteArray>> scripts{
        {QStringLiteral("tmux"), "#!/bin/sh\nexit 1\n"},
        {QStringLiteral("claude"),
         "#!/bin/sh\nif [ \"$1\" = --version ]; then echo '2.0.0 (Claude Code)'; exit 0; fi\necho fake agent ready\nexec sleep 600\n"},
    };
    for (const auto &[name, text] : scripts) {
        QFile file(bin + QLatin1Char('/') + name);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(text);
            file.close();
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
    }
    return bin;
}

// Clicks the launcher's only project row and waits for the project's window (none when
// either window does not show up). The row's place comes from a launcher built here, with
// the main menu above it as the application's has.
inline std::optional<XWindow> openOnlyProjectFromLauncher(const QString &windowName)
{
    std::optional<XWindow> launcher;
    if (!QTest::qWaitFor([&] { return (launcher = findWindow(QStringLiteral("^Quorvane$"))).has_value(); }, 60000))
        return std::nullopt;
    QTest::qWait(500);
    QRVNProjectLauncher mirror({}, {}, {});
    if (!showMirror(mirror.window()) || mirror.rows().size() != 1)
        return std::nullopt;
    const QPoint row = centreIn(mirror.rows().first(), mirror.window());
    if (!XHarness::click(launcher->geometry.topLeft() + QPoint(row.x() - 60, row.y())))
        return std::nullopt;
    std::optional<XWindow> window;
    (void)QTest::qWaitFor([&] { return (window = findWindow(windowName)).has_value(); }, 60000);
    return window;
}
}
