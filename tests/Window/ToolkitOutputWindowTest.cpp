#include "Platform/UserDefaults.h"
#include "QRVNToolkitOutputWindow.h"
#include "QRVNWindowController.h"
#include "ScriptedDialogPresenter.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "Theme.h"
#include "ToolkitManager.h"
#include "XHarness.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QtTest>

namespace TestFile_ToolkitOutputWindowTest {
namespace {
ToolkitManager::ToolkitCommand shellCommand(const QString &text, const QString &sourceFile = QString())
{
    return ToolkitManager::ToolkitCommand{QStringLiteral("cmd"), text, QString(), sourceFile};
}

QColor statusColour(const QRVNToolkitOutputWindow &window)
{
    return window.statusLabel()->palette().color(QPalette::WindowText);
}

bool isRunning(const QRVNToolkitOutputWindow &window)
{
    return window.statusLabel()->text() == QStringLiteral("Running…");
}
}

class ToolkitOutputWindowTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init() { UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true); }

    // Each end of a run in the login shell: its status, colour and whole output.
    void states_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("colour"); // green, red
        QTest::addColumn<QString>("output");
        QTest::newRow("silent success") << "true" << "Done (exit 0)" << "green" << "";
        QTest::newRow("exit 2, stderr after stdout")
            << "echo err >&2; echo out; exit 2" << "Failed (exit 2)" << "red" << "out\nerr\n";
        QString lines;
        for (int i = 1; i <= 400; ++i)
            lines += QStringLiteral("line %1 🚀\n").arg(i);
        QTest::newRow("long emoji output") << "for i in $(seq 1 400); do echo \"line $i 🚀\"; done"
                                           << "Done (exit 0)" << "green" << lines;
    }
    void states()
    {
        QFETCH(QString, command);
        QFETCH(QString, status);
        QFETCH(QString, colour);
        QFETCH(QString, output);
        QRVNWindowController controller;
        QRVNToolkitOutputWindow window;
        QCOMPARE(window.statusLabel()->text(), QString());
        window.run(shellCommand(command), *controller.toolkitManager(), TestHome::makeDir(QStringLiteral("toolkit")));
        QCOMPARE(window.statusLabel()->text(), QStringLiteral("Running…"));
        QCOMPARE(statusColour(window), Theme::yellow());
        QCOMPARE(window.cmdLabel()->text(), command);
        QVERIFY(window.window()->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!isRunning(window), 30000);
        QCOMPARE(window.statusLabel()->text(), status);
        QCOMPARE(statusColour(window), colour == QLatin1String("green") ? Theme::green() : Theme::red());
        QCOMPARE(window.textView()->toPlainText(), output);
        QScrollBar *bar = window.textView()->verticalScrollBar();
        QTRY_COMPARE(bar->value(), bar->maximum());
        QCOMPARE(window.textView()->textCursor().position(), window.textView()->document()->characterCount() - 1);
    }

    // Output with a line of thousands of characters without a blank (a minified bundle, a
    // JSON dump) is shown whole but broken anywhere: looking for word boundaries in such a
    // line held the window for a minute per megabyte. Ordinary output, also the run after
    // such a one, keeps its words whole.
    void longLinesWrapAnywhere_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("output");
        QTest::addColumn<bool>("anywhere");
        const QString ordinary = QStringLiteral("echo 'compiled 12 files in 3 seconds'");
        const QString minified = QStringLiteral("echo start; head -c 20000 /dev/zero | tr '\\0' x; echo");
        const QString minifiedText = QStringLiteral("start\n") + QString(20000, QLatin1Char('x')) + QLatin1Char('\n');
        QTest::newRow("minified line") << ordinary << minified << minifiedText << true;
        QTest::newRow("one line longer than the limit")
            << ordinary << QStringLiteral("head -c %1 /dev/zero | tr '\\0' y").arg(QRVNToolkitOutputWindow::kWordWrappedLineLength + 1)
            << QString(QRVNToolkitOutputWindow::kWordWrappedLineLength + 1, QLatin1Char('y')) << true;
        QTest::newRow("line at the limit")
            << minified << QStringLiteral("head -c %1 /dev/zero | tr '\\0' y").arg(QRVNToolkitOutputWindow::kWordWrappedLineLength)
            << QString(QRVNToolkitOutputWindow::kWordWrappedLineLength, QLatin1Char('y')) << false;
        QTest::newRow("ordinary after minified") << minified << ordinary << "compiled 12 files in 3 seconds\n" << false;
    }
    void longLinesWrapAnywhere()
    {
        QFETCH(QString, before);
        QFETCH(QString, command);
        QFETCH(QString, output);
        QFETCH(bool, anywhere);
        QRVNWindowController controller;
        QRVNToolkitOutputWindow window;
        const QString dir = TestHome::makeDir(QStringLiteral("toolkit-long-lines"));
        window.run(shellCommand(before), *controller.toolkitManager(), dir);
        QTRY_VERIFY_WITH_TIMEOUT(!isRunning(window), 30000);
        window.run(shellCommand(command), *controller.toolkitManager(), dir);
        QTRY_VERIFY_WITH_TIMEOUT(!isRunning(window), 30000);
        QCOMPARE(window.statusLabel()->text(), QStringLiteral("Done (exit 0)"));
        QCOMPARE(window.textView()->toPlainText(), output); // what a copy takes: all of it
        QCOMPARE(window.textView()->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QCOMPARE(window.textView()->wordWrapMode(),
                 anywhere ? QTextOption::WrapAnywhere : QTextOption::WrapAtWordBoundaryOrAnywhere);
    }

    // Two runs at once: the second shows at once, and the older run finishing last
    // changes neither the status nor the output.
    void olderRunFinishingLastChangesNothing()
    {
        QRVNWindowController controller;
        ToolkitManager &manager = *controller.toolkitManager();
        QRVNToolkitOutputWindow window;
        const QString dir = TestHome::makeDir(QStringLiteral("toolkit-overlap"));
        window.run(shellCommand(QStringLiteral("sleep 0.3; echo slow; touch slow-done")), manager, dir);
        window.run(shellCommand(QStringLiteral("sleep 0.05; echo fast")), manager, dir);
        QCOMPARE(window.cmdLabel()->text(), QStringLiteral("sleep 0.05; echo fast"));
        QTRY_VERIFY_WITH_TIMEOUT(!isRunning(window), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir + QStringLiteral("/slow-done")), 30000);
        // A run started after the slow one ended completes after it.
        bool later = false;
        manager.runCommand(shellCommand(QStringLiteral("true")), dir, [&](const QString &, qint32) { later = true; });
        QTRY_VERIFY_WITH_TIMEOUT(later, 30000);
        QCOMPARE(window.statusLabel()->text(), QStringLiteral("Done (exit 0)"));
        QCOMPARE(window.textView()->toPlainText(), QStringLiteral("fast\n"));
    }

    // The window is the application's, the command's project window may close while it
    // runs: the run still ends in the window with its status and output.
    void projectWindowClosedWhileRunning()
    {
        QRVNToolkitOutputWindow window;
        const QString dir = TestHome::makeDir(QStringLiteral("toolkit-closed-window"));
        {
            QRVNWindowController controller;
            window.run(shellCommand(QStringLiteral("sleep 0.5; echo built; exit 1")), *controller.toolkitManager(), dir);
        }
        QTRY_COMPARE_WITH_TIMEOUT(window.statusLabel()->text(), QStringLiteral("Failed (exit 1)"), 30000);
        QCOMPARE(window.textView()->toPlainText(), QStringLiteral("built\n"));
    }

    // A command of a project's own toolkit file asks once; a refusal runs nothing, an
    // approval is remembered for that file and command.
    void projectCommandAsksOnce()
    {
        ScriptedDialogPresenter dialogs;
        QRVNWindowController controller;
        QRVNToolkitOutputWindow window;
        const QString project = TestHome::makeDir(QStringLiteral("toolkit-project"));
        const QString file = project + QStringLiteral("/.quorvane/toolkit.json");
        const auto command = shellCommand(QStringLiteral("echo from-project"), file);

        dialogs.buttons = {1};
        window.run(command, *controller.toolkitManager(), project);
        QCOMPARE(dialogs.alerts.size(), qsizetype(1));
        QCOMPARE(dialogs.alerts.first().message, QStringLiteral("Run `echo from-project` from ") + file + QLatin1Char('?'));
        QCOMPARE(window.statusLabel()->text(), QString());

        dialogs.buttons = {0};
        window.run(command, *controller.toolkitManager(), project);
        QTRY_COMPARE_WITH_TIMEOUT(window.statusLabel()->text(), QStringLiteral("Done (exit 0)"), 30000);
        QCOMPARE(window.textView()->toPlainText(), QStringLiteral("from-project\n"));

        window.run(command, *controller.toolkitManager(), project);
        QCOMPARE(dialogs.alerts.size(), qsizetype(2));
        QTRY_COMPARE_WITH_TIMEOUT(window.statusLabel()->text(), QStringLiteral("Done (exit 0)"), 30000);

        const auto changed = shellCommand(QStringLiteral("echo changed"), file);
        dialogs.buttons = {1};
        window.run(changed, *controller.toolkitManager(), project);
        QCOMPARE(dialogs.alerts.size(), qsizetype(3)); // another command of the file asks again
    }
};

// The window as it shows on a real display.
class ToolkitOutputWindowXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("ToolkitOutputWindowXTest"); }

    void screenshot()
    {
        QRVN_ONLY_UNDER_X();
        QRVNWindowController controller;
        QRVNToolkitOutputWindow window;
        window.run(shellCommand(QStringLiteral("echo building; echo warning: none >&2; exit 2")),
                   *controller.toolkitManager(), TestHome::makeDir(QStringLiteral("x-toolkit")));
        QTRY_VERIFY_WITH_TIMEOUT(!isRunning(window), 30000);
        QVERIFY(XHarness::focus(*window.window()));
        QTest::qWait(300); // let the window draw before the picture
        QVERIFY(XHarness::screenshot(QStringLiteral("toolkit-output")));
    }
};

QRVN_TEST(ToolkitOutputWindowTest)
QRVN_TEST(ToolkitOutputWindowXTest)
} // namespace TestFile_ToolkitOutputWindowTest

#include "ToolkitOutputWindowTest.moc"
