/*
 * Looks terminal themes up by name, turns hex text into colours and checks what a theme does once
 * applied to a view. QtTest runs a slot once for each row of the matching _data slot. The view
 * tests build a TerminalEngineView on a TerminalEngine, apply a theme, then read colours back from
 * the view or from the engine's replies to escape sequences. Theme and font names live in
 * AppSettings, outside the test object, so the tests that set them clear them again with nullopt.
 */
#include "AppSettings.h"
#include "Platform/TerminalEngineView.h"
#include "TerminalEngine.h"
#include "TerminalScreen.h"
#include "TerminalTheme.h"
#include "TestRegistry.h"
#include "Theme.h"

#include <QFontInfo>
#include <QtTest>

namespace TestFile_TerminalThemeTest {
class TerminalThemeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void hexColours_data()
    {
        QTest::addColumn<QString>("digits");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("six digits") << "FF9500" << QColor(255, 149, 0);
        QTest::newRow("number sign is not accepted") << "#FF9500" << QColor(0, 0, 0);
        // Only the low 24 bits count: 0x1FF9500 loses its leading 1, leaving FF, 95, 00, which is
        // 255, 149, 0. Text that does not parse gives black, not an invalid QColor.
        QTest::newRow("bits above 24 are ignored") << "1FF9500" << QColor(255, 149, 0);
        QTest::newRow("leading plus") << "+0A84FF" << QColor(10, 132, 255);
        QTest::newRow("not hexadecimal") << "zz" << QColor(0, 0, 0);
    }
    void hexColours()
    {
        QFETCH(QString, digits);
        QFETCH(QColor, colour);
        QCOMPARE(TerminalThemes::hex(digits), colour);
    }

    void themeByName()
    {
        QCOMPARE(TerminalThemes::all().size(), 7);
        QCOMPARE(TerminalThemes::theme(QStringLiteral("Dracula")).name, QStringLiteral("Dracula"));
        // No name, an empty name, the wrong case and an unknown name all fall back to Quorvane, so
        // a stale setting still yields a theme.
        for (const auto &name : {std::optional<QString>(), std::optional<QString>(QString()),
                                 std::optional<QString>(QStringLiteral("dracula")),
                                 std::optional<QString>(QStringLiteral("Nope"))})
            QCOMPARE(TerminalThemes::theme(name).name, QStringLiteral("Quorvane"));
        AppSettings::setTerminalThemeName(QStringLiteral("Nord"));
        QCOMPARE(TerminalThemes::current().name, QStringLiteral("Nord"));
        AppSettings::setTerminalThemeName(std::nullopt);
        QCOMPARE(TerminalThemes::current().name, QStringLiteral("Quorvane"));
        const TerminalTheme &light = TerminalThemes::theme(QStringLiteral("Solarized Light"));
        QCOMPARE(light.ansi, TerminalThemes::theme(QStringLiteral("Solarized Dark")).ansi);
        QCOMPARE(light.selection.alphaF(), 0.55f);
    }

    // The palette is installed only when it has all sixteen colours.
    void applyingColoursAView()
    {
        TerminalEngine engine(10, 2);
        TerminalEngineView view(&engine);
        TerminalTheme theme = TerminalThemes::theme(QStringLiteral("Gruvbox Dark"));
        theme.apply(view);
        QCOMPARE(view.backgroundColor(), QColor(0x28, 0x28, 0x28));
        QCOMPARE(view.colorOf(TerminalColor::indexed(1), true), QColor(0xCC, 0x24, 0x1D));
        // Indexes past the theme's sixteen follow the xterm formula: 196 - 16 = 180 = 5 * 36, full
        // red in the 6x6x6 cube, and 244 is grey 8 + 10 * (244 - 232) = 128.
        QCOMPARE(view.colorOf(TerminalColor::indexed(196), true), QColor(255, 0, 0));
        QCOMPARE(view.colorOf(TerminalColor::indexed(244), true), QColor(128, 128, 128));
        // A copy, so the shared theme keeps its sixteen colours. With fifteen, apply still sets
        // the background, but colour 1 stays the red of the earlier Gruvbox theme.
        TerminalTheme short15 = TerminalThemes::quorvane();
        short15.ansi.removeLast();
        short15.apply(view);
        QCOMPARE(view.backgroundColor(), QColor(0x0D, 0x0D, 0x0D));
        QCOMPARE(view.colorOf(TerminalColor::indexed(1), true), QColor(0xCC, 0x24, 0x1D));
    }

    // A program that asks a themed terminal for its colours hears the theme's: with a light
    // theme, editors choose colours for a light background.
    void colourQuestionsHearTheTheme_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QByteArray>("answer");
        // Replies carry 16 bits per channel, made by repeating the byte: 0x0d becomes 0d0d.
        QTest::newRow("Quorvane") << "Quorvane"
                                  << QByteArray("\x1b]11;rgb:0d0d/0d0d/0d0d\x07\x1b]4;4;rgb:0a0a/8484/ffff\x07"
                                                "\x1b]4;244;rgb:8080/8080/8080\x07");
        QTest::newRow("Solarized Light") << "Solarized Light"
                                         << QByteArray("\x1b]11;rgb:fdfd/f6f6/e3e3\x07\x1b]4;4;rgb:2626/8b8b/d2d2\x07"
                                                       "\x1b]4;244;rgb:8080/8080/8080\x07");
    }
    void colourQuestionsHearTheTheme()
    {
        QFETCH(QString, theme);
        QFETCH(QByteArray, answer);
        TerminalEngine engine(10, 2);
        QByteArray told;
        engine.setOutputHandler([&told](const QByteArray &bytes, TerminalEngine::Origin) { told += bytes; });
        TerminalEngineView view(&engine);
        TerminalThemes::theme(theme).apply(view);
        // One OSC 4 request may ask for several indexes; each gets its own reply, in the order
        // asked.
        engine.feed("\x1b]11;?\x07\x1b]4;4;?;244;?\x07");
        QCOMPARE(told, answer);
    }

    void terminalFontFallsBackToAMonospacedFont()
    {
        AppSettings::setTerminalFontName(QStringLiteral("No Such Font Family"));
        const QFont font = Theme::terminalFont(13);
        QCOMPARE(font.pixelSize(), 13);
        // QFont only repeats the family requested; QFontInfo describes the font actually matched.
        QVERIFY(QFontInfo(font).fixedPitch());
        AppSettings::setTerminalFontName(QStringLiteral("DejaVu Sans Mono"));
        QCOMPARE(Theme::terminalFont(15).family(), QStringLiteral("DejaVu Sans Mono"));
        AppSettings::setTerminalFontName(std::nullopt);
    }
};

QRVN_TEST(TerminalThemeTest)
} // namespace TestFile_TerminalThemeTest

#include "TerminalThemeTest.moc"
