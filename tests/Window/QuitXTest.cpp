#include "Platform/UserDefaults.h"
#include "ProjectManager.h"
#include "QRVNProjectLauncher.h"
#include "QRVNWindowController.h"
#include "Remote/RemoteWindowRestore.h"
#include "SessionPersistence.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QtTest>

#include <csignal>

// The built application on a real X server: real Ctrl+Shift+T presses open agent
// sessions in the project window, and SIGTERM saves the tabs and the remote-windows
// list and ends the process with status 0.
namespace {
QString runText(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    process.waitForFinished(30000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

std::optional<QRect> findWindow(const QString &namePattern)
{
    const QString ids = runText({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), namePattern});
    if (ids.isEmpty())
        return std::nullopt;
    const QString shell = runText({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), ids.split(QLatin1Char('\n')).last()});
    QHash<QString, int> values;
    for (const QString &line : shell.split(QLatin1Char('\n')))
        values.insert(line.section(QLatin1Char('='), 0, 0), line.section(QLatin1Char('='), 1).toInt());
    return QRect(values.value(QStringLiteral("X")), values.value(QStringLiteral("Y")), values.value(QStringLiteral("WIDTH")),
                 values.value(QStringLiteral("HEIGHT")));
}

bool clickAt(const QPoint &point)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(point.x()), QString::number(point.y()),
                                              QStringLiteral("click"), QStringLiteral("1")});
    return process.waitForFinished(30000) && process.exitCode() == 0;
}

// A `claude` that answers the version probe and otherwise waits, and a failing tmux so
// each tab runs its own process.
QString fakeBin()
{
    const QString bin = TestHome::makeDir(QStringLiteral("quit-x-bin"));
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
}

class QuitXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("QuitXTest"); }

    void shortcutsThenSigterm()
    {
        QRVN_ONLY_UNDER_X();
        QApplication::setQuitOnLastWindowClosed(false);
        UserDefaults::standard().setValue(QLatin1String(QRVNWindowController::onboardingShownKey), true);
        const QString project = TestHome::makeDir(QStringLiteral("x-quit-project"));
        ProjectManager::shared().addProject(project);
        ProjectManager::shared().save();
        QFile::remove(RemoteWindowRestore::path());

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), TestHome::path());
        environment.insert(QStringLiteral("PATH"), fakeBin() + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        QProcess app;
        app.setProcessEnvironment(environment);
        app.setProcessChannelMode(QProcess::ForwardedChannels);
        app.start(QStringLiteral(QRVN_APP_EXECUTABLE), {});
        QVERIFY(app.waitForStarted(30000));
        auto stopApp = qScopeGuard([&app] {
            if (app.state() != QProcess::NotRunning) {
                app.kill();
                app.waitForFinished(30000);
            }
        });

        std::optional<QRect> launcher;
        QTRY_VERIFY_WITH_TIMEOUT((launcher = findWindow(QStringLiteral("^Quorvane$"))).has_value(), 60000);
        QTest::qWait(500);
        QRVNProjectLauncher mirror({}, {}, {});
        mirror.window()->setAttribute(Qt::WA_DontShowOnScreen);
        mirror.window()->show();
        QTRY_VERIFY(mirror.window()->isVisible());
        QCOMPARE(mirror.rows().size(), 1);
        QWidget *row = mirror.rows().first();
        const QPoint rowCentre = row->mapTo(mirror.window(), row->rect().center());
        QVERIFY(clickAt(launcher->topLeft() + QPoint(rowCentre.x() - 60, rowCentre.y())));

        std::optional<QRect> window;
        QTRY_VERIFY_WITH_TIMEOUT((window = findWindow(QStringLiteral("x-quit-project"))).has_value(), 60000);
        QTest::qWait(800);
        // Above the quick start's buttons: a click that only gives the window the focus.
        QVERIFY(clickAt(window->topLeft() + QPoint(window->width() / 2, 150)));
        QTest::qWait(300);

        SessionPersistence &persistence = SessionPersistence::shared();
        QVERIFY(XHarness::key(QStringLiteral("ctrl+shift+t")));
        QTest::qWait(1500);
        QVERIFY(XHarness::key(QStringLiteral("ctrl+shift+t")));
        QTest::qWait(1500);
        QVERIFY(XHarness::screenshot(QStringLiteral("shortcut-sessions")));
        // Ctrl+Shift+K opens the window's commands over the terminal.
        QVERIFY(XHarness::key(QStringLiteral("ctrl+shift+k")));
        QTest::qWait(1000);
        QVERIFY(XHarness::screenshot(QStringLiteral("palette-commands")));
        QVERIFY(XHarness::key(QStringLiteral("Escape")));
        QTest::qWait(300);

        ::kill(pid_t(app.processId()), SIGTERM);
        QVERIFY(app.waitForFinished(60000));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);

        const std::optional<SessionPersistence::SessionsFile> saved = persistence.loadSessionsFile(project);
        QVERIFY(saved);
        QCOMPARE(saved->sessions.size(), 2);
        QVERIFY(QFile::exists(RemoteWindowRestore::path()));
        QCOMPARE(RemoteWindowRestore::load(), QStringList());
    }
};

QRVN_TEST(QuitXTest)
#include "QuitXTest.moc"
