#include "Agent/Terminal/AgentTerminalView.h"
#include "AppSettings.h"
#include "Platform/UserDefaults.h"
#include "QRVNWindowController.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "XHarness.h"
#include "XTerminalTab.h"

#include <QApplication>
#include <QStandardPaths>
#include <QtTest>

namespace TestFile_TerminalProgramsXTest {
// Everyday full-screen programs in a plain shell tab on a real X server, as a developer
// runs them in any good Linux terminal.
class TerminalProgramsXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QRVN_RUN_UNDER_X("TerminalProgramsXTest");
        QApplication::setQuitOnLastWindowClosed(false);
        UserDefaults::standard().setValue(QLatin1String(QRVNWindowController::onboardingShownKey), true);
    }

    // vim asks the terminal for its background colour when it starts and picks its colours
    // for a light or a dark background by the answer; unanswered, it took the dark theme
    // for a light background and drew dark blue on near black.
    void vimLearnsTheBackground_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("background");
        QTest::newRow("dark theme") << "Quorvane" << "background=dark";
        QTest::newRow("light theme") << "Solarized Light" << "background=light";
    }
    void vimLearnsTheBackground()
    {
        QRVN_ONLY_UNDER_X();
        QFETCH(QString, theme);
        QFETCH(QString, background);
        if (QStandardPaths::findExecutable(QStringLiteral("vim")).isEmpty())
            QSKIP("vim is not installed");
        AppSettings::setTerminalThemeName(theme);
        const std::optional<QProcessEnvironment> environment =
            XTerminalTab::withoutTmux(QStringLiteral("x-programs-no-tmux-") + QString(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
        QVERIFY(environment);
        const QString folder = TestHome::makeDir(QStringLiteral("x-programs-vim"));
        XTerminalTab::Tab tab;
        QVERIFY(tab.open(folder, *environment));
        // The shell's prompt, then vim's first screen: vim asks for the colours before it
        // draws, and the answer goes back at once, so it is read before the keys below.
        QTRY_VERIFY_WITH_TIMEOUT(!tab.view->currentScreenText().trimmed().isEmpty(), 20000);
        QVERIFY(XHarness::type(QStringLiteral("vim -u NONE -N\n")));
        QTRY_VERIFY_WITH_TIMEOUT(tab.view->engine().isAlternateScreenActive(), 20000);
        QTRY_VERIFY2_WITH_TIMEOUT(tab.view->currentScreenText().contains(QStringLiteral("\n~")),
                                  qPrintable(tab.view->currentScreenText()), 20000);
        QVERIFY(XHarness::type(QStringLiteral(":set background?\n")));
        QTRY_VERIFY2_WITH_TIMEOUT(tab.view->currentScreenText().contains(QStringLiteral("background=")),
                                  qPrintable(tab.view->currentScreenText()), 10000);
        QVERIFY2(tab.view->currentScreenText().contains(background), qPrintable(tab.view->currentScreenText()));
        QVERIFY(XHarness::screenshot(QStringLiteral("terminal-vim-") + QString(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'))));
        QVERIFY(XHarness::type(QStringLiteral(":qa!\n")));
        QTRY_VERIFY_WITH_TIMEOUT(!tab.view->engine().isAlternateScreenActive(), 10000);
        AppSettings::setTerminalThemeName(std::nullopt);
        tab.manager->closeSession(0);
    }

    // A line that fills the width after a clear, then a narrower window: the line takes
    // two rows of the blank ones below the prompt and stays whole on the screen; its
    // start went off the top into scrollback, with blank rows left under the prompt.
    void narrowerWindowKeepsTheScreenText()
    {
        QRVN_ONLY_UNDER_X();
        const std::optional<QProcessEnvironment> environment =
            XTerminalTab::withoutTmux(QStringLiteral("x-programs-no-tmux-narrower"));
        QVERIFY(environment);
        const QString folder = TestHome::makeDir(QStringLiteral("x-programs-narrower"));
        XTerminalTab::Tab tab;
        QVERIFY(tab.open(folder, *environment));
        QTRY_VERIFY_WITH_TIMEOUT(!tab.view->currentScreenText().trimmed().isEmpty(), 20000);
        const int columns = tab.view->engine().columns();
        QVERIFY2(columns > 40, qPrintable(QString::number(columns)));
        const QString line = QStringLiteral("START") + QString(columns - 10, QLatin1Char('x')) + QStringLiteral("END");
        QVERIFY(XHarness::type(QStringLiteral("clear; printf '%s\\n' ") + line + QLatin1Char('\n')));
        QTRY_VERIFY2_WITH_TIMEOUT(tab.view->engine().rowText(0) == line, qPrintable(tab.view->currentScreenText()),
                                  20000);
        tab.controller.window()->resize(tab.controller.window()->width() * 2 / 3, tab.controller.window()->height());
        QTRY_VERIFY_WITH_TIMEOUT(tab.view->engine().columns() < columns - 10, 20000);
        QVERIFY(XHarness::screenshot(QStringLiteral("terminal-narrower-window")));
        const QString screen = tab.view->currentScreenText();
        QVERIFY2(screen.startsWith(QStringLiteral("START")), qPrintable(screen));
        QVERIFY2(QString(screen).remove(QLatin1Char('\n')).contains(line), qPrintable(screen));
        tab.manager->closeSession(0);
    }
};

QRVN_TEST(TerminalProgramsXTest)
} // namespace TestFile_TerminalProgramsXTest

#include "TerminalProgramsXTest.moc"
