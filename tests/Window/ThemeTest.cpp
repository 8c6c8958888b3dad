/*
 * Pins the colours Theme hands out, from three sides. Branch names are checked as numbers, through
 * their hash and the colour it leads to. The check box and radio button are really painted with
 * the application's style and palette, and their edge pixels are measured against the window
 * behind them by contrast ratio. Colours for the terminal engine are compared channel by channel
 * at 16 bits. Each test slot runs once per row of the `_data` slot that shares its name.
 */
#include "TestRegistry.h"
#include "Theme.h"

#include <QCheckBox>
#include <QColor>
#include <QImage>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QtTest>

#include <memory>

namespace TestFile_ThemeTest {
namespace {
// The contrast ratio of two opaque colours, from 1 (none) to 21 (black on white).
double contrast(QColor a, QColor b)
{
    const auto luminance = [](const QColor &c) {
        // Undoes the sRGB gamma, since the weighted sum below holds only for linear light. Near
        // black the curve is a straight line, hence the two cases.
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    // The lighter colour goes on top, so the order of the arguments doesn't matter. The 0.05 also
    // keeps black from dividing by zero: white on black gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
}

class ThemeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void branchColours_data()
    {
        QTest::addColumn<QString>("branch");
        // QTest checks the type of each streamed value against its column, so the rows need their
        // `quint64(...)` casts.
        QTest::addColumn<quint64>("hash");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("empty name: the start value, index 5")
            << QString() << quint64(14695981039346656037ULL) << QColor(0xFF, 0x6B, 0x9D);
        QTest::newRow("main: index 0") << "main" << quint64(0) << QColor(0xFF, 0x95, 0x00);
        QTest::newRow("master: index 3") << "master" << quint64(0) << QColor(0x0A, 0x84, 0xFF);
        QTest::newRow("abc: index 3") << "abc" << quint64(0) << QColor(0x0A, 0x84, 0xFF);
        // Bytes above 0x7F must be hashed unsigned: a signed char sign-extends and moves
        // the name to another colour.
        QTest::newRow("non-ASCII name hashed as UTF-8 bytes")
            << QStringLiteral("é") << quint64(0x0ac21707b7181e01ULL) << QColor(0x34, 0xC7, 0x59);
    }
    void branchColours()
    {
        QFETCH(QString, branch);
        QFETCH(quint64, hash);
        QFETCH(QColor, colour);
        // A hash of 0 in a row means "not checked"; such a row tests the colour alone.
        if (hash != 0)
            QCOMPARE(Theme::branchHash(branch.toUtf8()), hash);
        if (colour.isValid())
            QCOMPARE(Theme::branchColor(branch), colour);
        QCOMPARE(Theme::branchColor(branch), Theme::branchColor(QString(branch)));
    }

    // A box that is off shows its outline on the window's near-black: the owner sees there
    // is something to tick (the usage pings' box among them). A line needs 3:1 against
    // what it stands on.
    void indicatorsShowOnTheDarkPalette_data()
    {
        QTest::addColumn<bool>("radio");
        QTest::addColumn<bool>("checked");
        QTest::newRow("check box off") << false << false;
        QTest::newRow("check box on") << false << true;
        QTest::newRow("radio button off") << true << false;
    }
    void indicatorsShowOnTheDarkPalette()
    {
        QFETCH(bool, radio);
        QFETCH(bool, checked);
        // Declared before the window so that it is destroyed after it: `setStyle` doesn't take
        // ownership, and the button points at this style until it dies.
        const std::unique_ptr<QStyle> style(Theme::makeApplicationStyle());
        QWidget window;
        window.setPalette(Theme::applicationPalette());
        window.setAutoFillBackground(true);
        window.resize(320, 48);
        // The cast gives both branches one type, as the two button classes don't convert to each
        // other. The window is the parent and deletes the button.
        QAbstractButton *button = radio ? static_cast<QAbstractButton *>(new QRadioButton(QStringLiteral("Pick"), &window))
                                        : new QCheckBox(QStringLiteral("Send anonymous usage pings"), &window);
        button->setStyle(style.get());
        button->setChecked(checked);
        button->move(12, 12);
        button->adjustSize();
        // `grab` paints the window without showing it, so size, state and position must be set by
        // now.
        const QImage image = window.grab().toImage();
        QStyleOptionButton option;
        option.initFrom(button);
        // The style answers in the button's own coordinates; adding the button's position turns
        // them into the window's, which the image uses.
        const QRect indicator = style->subElementRect(radio ? QStyle::SE_RadioButtonIndicator : QStyle::SE_CheckBoxIndicator,
                                                      &option, button)
                                    .translated(button->pos());
        QVERIFY(!indicator.isEmpty());
        // The button starts at (12, 12), so this pixel is bare window.
        const QColor background = image.pixelColor(2, 2);
        QCOMPARE(background, Theme::bg());
        // The strongest pixel of the box's edge (its outer two pixels all round).
        double strongest = 1;
        // `bottom()` and `right()` of a QRect are the last row and column inside it, hence `<=`.
        for (int y = indicator.top(); y <= indicator.bottom(); ++y) {
            for (int x = indicator.left(); x <= indicator.right(); ++x) {
                const bool edge = x - indicator.left() < 2 || indicator.right() - x < 2 || y - indicator.top() < 2
                                  || indicator.bottom() - y < 2;
                if (edge)
                    strongest = std::max(strongest, contrast(image.pixelColor(x, y), background));
            }
        }
        // One edge pixel at 3:1 is enough, so paler antialiased pixels beside it don't fail the
        // test.
        QVERIFY2(strongest >= 3.0, qPrintable(QStringLiteral("the box's edge stands out %1:1").arg(strongest, 0, 'f', 2)));
    }

    void engineColours_data()
    {
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<quint16>("red");
        QTest::addColumn<quint16>("green");
        QTest::addColumn<quint16>("blue");
        // An 8-bit channel widens by repeating its byte: 0xCC * 257 = 0xCCCC.
        QTest::newRow("sRGB bytes keep every step") << QColor(0xCC, 0x24, 0x1D) << quint16(0xCCCC) << quint16(0x2424)
                                                   << quint16(0x1D1D);
        // The middle channel value shows that the fraction is dropped, not rounded: 0.5 * 65535 =
        // 32767.5 gives 32767.
        QTest::newRow("extended range clamps above 1 and below 0")
            << QColor::fromRgbF(1.5f, -0.25f, 0.5f).convertTo(QColor::ExtendedRgb) << quint16(65535) << quint16(0)
            << quint16(32767);
        QTest::newRow("HSV converts to sRGB first") << QColor::fromHsv(0, 255, 255) << quint16(65535) << quint16(0)
                                                  << quint16(0);
    }
    void engineColours()
    {
        QFETCH(QColor, colour);
        QFETCH(quint16, red);
        QFETCH(quint16, green);
        QFETCH(quint16, blue);
        const QRgba64 engine = Theme::terminalEngineColor(colour);
        QCOMPARE(engine.red(), red);
        QCOMPARE(engine.green(), green);
        QCOMPARE(engine.blue(), blue);
    }
};

QRVN_TEST(ThemeTest)
} // namespace TestFile_ThemeTest

#include "ThemeTest.moc"
