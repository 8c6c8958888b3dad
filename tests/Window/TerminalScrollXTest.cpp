#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/AgentTerminalWidget.h"
#include "Platform/UserDefaults.h"
#include "PrivateTmux.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Session.h"
#include "SessionLaunchCommand.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "XHarness.h"
#include "XTerminalTab.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QScrollBar>
#include <QtTest>

#include <optional>

namespace TestFile_TerminalScrollXTest {
// A terminal tab on a real X server, its shell a real tmux client: the wheel and
// Shift+PgUp/PgDn move through tmux's history and never reach the shell as arrow keys
// (which recall an old command that Return then runs again); a drag copies; a tab
// without tmux scrolls the terminal's own scrollback, and pastes its selection on a middle click.
namespace {
int markerRuns(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return int(file.readAll().count('\n'));
}

// The numbers `seq` printed that are on the screen now, top to bottom.
QList<int> shownNumbers(const AgentTerminalView *view)
{
    QList<int> numbers;
    static const QRegularExpression number(QStringLiteral("^\\s*(\\d+)\\s*$"));
    for (const QString &line : view->currentScreenText().split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = number.match(line);
        if (match.hasMatch())
            numbers << match.captured(1).toInt();
    }
    return numbers;
}

bool showsTheEnd(const AgentTerminalView *view)
{
    return shownNumbers(view).contains(3000);
}

// The top number shown, or 0 when none is.
int topNumber(const AgentTerminalView *view)
{
    const QList<int> numbers = shownNumbers(view);
    return numbers.isEmpty() ? 0 : numbers.first();
}

using XTerminalTab::Tab;
using XTerminalTab::withoutTmux;
}

class TerminalScrollXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QRVN_RUN_UNDER_X("TerminalScrollXTest");
        QApplication::setQuitOnLastWindowClosed(false);
        UserDefaults::standard().setValue(QLatin1String(QRVNWindowController::onboardingShownKey), true);
    }

    void wheelScrollsTmuxHistory()
    {
        QRVN_ONLY_UNDER_X();
        PrivateTmux tmux(QStringLiteral("x-scroll-tmux"));
        if (!tmux.isAvailable())
            QSKIP("tmux is not installed");
        const QString folder = TestHome::makeDir(QStringLiteral("x-scroll-project"));
        const QString marker = folder + QStringLiteral("/runs");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PATH"),
                           tmux.binDirectory() + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
        Tab tab;
        QVERIFY(tab.open(folder, environment));
        QTRY_VERIFY_WITH_TIMEOUT(tmux.sessions().contains(SessionLaunchCommand::tmuxSessionName(folder)), 30000);
        QString mouse;
        QCOMPARE(tmux.run({"show-options", "-v", "-t", "=" + SessionLaunchCommand::tmuxSessionName(folder) + ":", "mouse"},
                          &mouse),
                 0);
        QCOMPARE(mouse.trimmed(), QStringLiteral("on"));
        QString global;
        tmux.run({"show-options", "-g", "-v", "mouse"}, &global);
        QCOMPARE(global.trimmed(), QStringLiteral("off")); // the owner's other sessions keep theirs

        // Once the shell answers, the command that a recalled line would run again.
        QTRY_VERIFY_WITH_TIMEOUT(tab.view->engine().isAlternateScreenActive(), 30000);
        QTest::qWait(1000);
        QVERIFY(XHarness::type(QStringLiteral("seq 1 3000; echo ran >> '") + marker + QStringLiteral("'\n")));
        QTRY_COMPARE_WITH_TIMEOUT(markerRuns(marker), 1, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(showsTheEnd(tab.view), 10000);

        for (int notch = 0; notch < 15; ++notch)
            QVERIFY(XHarness::wheelUp(tab.centre));
        QTRY_VERIFY2_WITH_TIMEOUT(!showsTheEnd(tab.view) && topNumber(tab.view) > 0
                                      && topNumber(tab.view) < 2990 - tab.view->engine().rows(),
                                  qPrintable(tab.view->currentScreenText()), 10000);
        const int scrolledTo = topNumber(tab.view);
        QVERIFY(XHarness::screenshot(QStringLiteral("terminal-tmux-wheel-up")));

        // Return over tmux's history runs nothing.
        QVERIFY(XHarness::key(QStringLiteral("Return")));
        QTest::qWait(1500);
        QCOMPARE(markerRuns(marker), 1);

        // Back down to the end: tmux leaves its history there by itself.
        for (int notch = 0; notch < 40 && !showsTheEnd(tab.view); ++notch) {
            QVERIFY(XHarness::wheelDown(tab.centre));
            QTest::qWait(50);
        }
        QTRY_VERIFY2_WITH_TIMEOUT(showsTheEnd(tab.view), qPrintable(tab.view->currentScreenText()), 10000);

        // Shift+PgUp pages up through the same history, Shift+PgDn back.
        QVERIFY(XHarness::key(QStringLiteral("shift+Prior")));
        QVERIFY(XHarness::key(QStringLiteral("shift+Prior")));
        QTRY_VERIFY2_WITH_TIMEOUT(!showsTheEnd(tab.view) && topNumber(tab.view) > 0
                                      && topNumber(tab.view) < 3000 - tab.view->engine().rows(),
                                  qPrintable(tab.view->currentScreenText()), 10000);
        QVERIFY(XHarness::screenshot(QStringLiteral("terminal-tmux-shift-pgup")));
        for (int page = 0; page < 10 && !showsTheEnd(tab.view); ++page) {
            QVERIFY(XHarness::key(QStringLiteral("shift+Next")));
            QTest::qWait(100);
        }
        QTRY_VERIFY2_WITH_TIMEOUT(showsTheEnd(tab.view), qPrintable(tab.view->currentScreenText()), 10000);

        // A drag selects in tmux, which hands the text to the clipboard.
        QApplication::clipboard()->clear();
        const QPoint rowStep(0, tab.widget->viewport()->height() / std::max(1, tab.view->engine().rows()));
        const QPoint from = tab.widget->viewport()->mapToGlobal(QPoint(4, rowStep.y() / 2));
        QVERIFY(XHarness::drag(from, QPoint(tab.widget->viewport()->width() / 3, 3 * rowStep.y())));
        QTRY_VERIFY2_WITH_TIMEOUT(QApplication::clipboard()->text().contains(QRegularExpression(QStringLiteral("\\d+\\n\\d+"))),
                                  qPrintable(QApplication::clipboard()->text()), 10000);
        QCOMPARE(QApplication::clipboard()->text(QClipboard::Selection), QApplication::clipboard()->text());

        // The shell still takes typed commands, and ran the first one once.
        QVERIFY(XHarness::type(QStringLiteral("echo again >> '") + marker + QStringLiteral("'\n")));
        QTRY_COMPARE_WITH_TIMEOUT(markerRuns(marker), 2, 10000);
        QVERIFY(scrolledTo > 0);
        tab.manager->closeSession(0);
    }

    // Without tmux the tab is a shell on the normal screen: the wheel and Shift+PgUp move
    // the terminal's own scrollback, and nothing is typed into the shell.
    void plainTabScrollsItsScrollback()
    {
        QRVN_ONLY_UNDER_X();
        const std::optional<QProcessEnvironment> environment = withoutTmux(QStringLiteral("x-scroll-no-tmux"));
        QVERIFY(environment);
        const QString folder = TestHome::makeDir(QStringLiteral("x-scroll-plain"));
        const QString marker = folder + QStringLiteral("/runs");
        Tab tab;
        QVERIFY(tab.open(folder, *environment));
        QTest::qWait(1500);
        QVERIFY(XHarness::type(QStringLiteral("seq 1 3000; echo ran >> '") + marker + QStringLiteral("'\n")));
        QTRY_COMPARE_WITH_TIMEOUT(markerRuns(marker), 1, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(showsTheEnd(tab.view), 10000);
        QScrollBar *bar = tab.widget->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 2000);
        // For the message only: the range can still grow with output the screen already
        // shows, so being off the bottom is judged against the range as it then is.
        const int bottom = bar->value();
        for (int notch = 0; notch < 15; ++notch)
            QVERIFY(XHarness::wheelUp(tab.centre));
        // What the wheel met, should it not move the scrollback.
        const auto whatTheWheelMet = [&] {
            const QWidget *under = QApplication::widgetAt(tab.centre);
            return QStringLiteral("value %1 of %2, was %3; under the pointer: %4")
                .arg(bar->value())
                .arg(bar->maximum())
                .arg(bottom)
                .arg(under ? QString::fromLatin1(under->metaObject()->className()) : QStringLiteral("nothing"));
        };
        QTRY_VERIFY2_WITH_TIMEOUT(bar->value() < bar->maximum(), qPrintable(whatTheWheelMet()), 10000);
        QVERIFY(XHarness::screenshot(QStringLiteral("terminal-plain-wheel-up")));
        const int wheeled = bar->value();
        QVERIFY(XHarness::key(QStringLiteral("shift+Prior")));
        QTRY_VERIFY(bar->value() < wheeled);
        QVERIFY(XHarness::key(QStringLiteral("Return")));
        QTest::qWait(1500);
        QCOMPARE(markerRuns(marker), 1);
        tab.manager->closeSession(0);
    }

    // As in any X terminal: what the mouse selects becomes the primary selection, and a
    // middle click or Shift+Insert pastes that (not the clipboard) into the shell's line,
    // bracketed, so nothing runs until Return.
    void middleClickPastesTheSelection()
    {
        QRVN_ONLY_UNDER_X();
        const std::optional<QProcessEnvironment> environment = withoutTmux(QStringLiteral("x-select-no-tmux"));
        QVERIFY(environment);
        const QString folder = TestHome::makeDir(QStringLiteral("x-select-plain"));
        const QString marker = folder + QStringLiteral("/pasted");
        Tab tab;
        QVERIFY(tab.open(folder, *environment));
        QVERIFY(QApplication::clipboard()->supportsSelection());
        QApplication::clipboard()->setText(QStringLiteral("from-the-clipboard"));
        QTest::qWait(1500);
        QVERIFY(XHarness::type(QStringLiteral("printf 'pick%s%d\\n' me 42\n")));
        const auto wordRow = [&] {
            const QStringList lines = tab.view->currentScreenText().split(QLatin1Char('\n'));
            for (int row = 0; row < lines.size(); ++row) {
                if (lines.at(row).trimmed() == QStringLiteral("pickme42"))
                    return row;
            }
            return -1;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(wordRow() >= 0, qPrintable(tab.view->currentScreenText()), 10000);
        const QWidget *viewport = tab.widget->viewport();
        const double cellWidth = double(viewport->width()) / tab.view->engine().columns();
        const double cellHeight = double(viewport->height()) / tab.view->engine().rows();
        const QPoint onTheWord = viewport->mapToGlobal(QPoint(int(cellWidth * 3.5), int(cellHeight * (wordRow() + 0.5))));
        QVERIFY(XHarness::doubleClick(onTheWord));
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::clipboard()->text(QClipboard::Selection), QStringLiteral("pickme42"), 10000);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("from-the-clipboard"));

        QVERIFY(XHarness::type(QStringLiteral("echo got-")));
        QVERIFY(XHarness::middleClick(tab.centre));
        QTest::qWait(500);
        QVERIFY(!QFile::exists(marker)); // the paste ran nothing by itself
        QVERIFY(XHarness::type(QStringLiteral(" > '") + marker + QStringLiteral("'\n")));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(marker).size() > 0, 10000);
        QFile pasted(marker);
        QVERIFY(pasted.open(QIODevice::ReadOnly));
        QCOMPARE(pasted.readAll(), QByteArray("got-pickme42\n"));
        pasted.close();

        // Shift+Insert is the keyboard's way to the same selection.
        QVERIFY(XHarness::type(QStringLiteral("echo again-")));
        QVERIFY(XHarness::key(QStringLiteral("shift+Insert")));
        QVERIFY(XHarness::type(QStringLiteral(" >> '") + marker + QStringLiteral("'\n")));
        QTRY_COMPARE_WITH_TIMEOUT(markerRuns(marker), 2, 10000);
        QVERIFY(pasted.open(QIODevice::ReadOnly));
        QCOMPARE(pasted.readAll(), QByteArray("got-pickme42\nagain-pickme42\n"));
        QVERIFY(XHarness::screenshot(QStringLiteral("terminal-plain-middle-click")));
        tab.manager->closeSession(0);
    }
};

QRVN_TEST(TerminalScrollXTest)
} // namespace TestFile_TerminalScrollXTest

#include "TerminalScrollXTest.moc"
