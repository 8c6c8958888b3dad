/*
 * Sends key presses through an X server to a real window and checks the chord and key code that
 * come out. KeyProbe runs KeyMapper on the events it receives and stores the results; the test
 * focuses it, sends the keys, then waits for a mapped press.
 */
#include "Platform/KeyMapper.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include <QKeyEvent>
#include <QWidget>
#include <QtTest>

namespace TestFile_KeyMapperXTest {
namespace {
// A real window that keeps what the mapper made of every key press it got.
class KeyProbe : public QWidget
{
public:
    // Holds mapped presses only, while scanCodes gets an entry for every press, so the two lists
    // need not have the same length or matching indexes.
    QList<KeyMapper::KeyPress> presses;
    QList<quint32> scanCodes;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        scanCodes << event->nativeScanCode();
        if (const auto press = KeyMapper::map(KeyMapper::input(*event)))
            presses << *press;
    }
};
}

class KeyMapperXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("KeyMapperXTest"); }

    // The X server sends real scan codes and state bits, the path the offscreen tests
    // cannot reach.
    void realKeysMapByPosition_data()
    {
        QTest::addColumn<QString>("chord");
        QTest::addColumn<int>("keyCode");
        QTest::addColumn<int>("mapped");
        QTest::newRow("Ctrl+Shift+Alt+O") << "ctrl+shift+alt+o" << 31 << int(KeyMapper::Chord::commandShiftOption);
        QTest::newRow("Ctrl+Shift+T") << "ctrl+shift+t" << 17 << int(KeyMapper::Chord::command);
        QTest::newRow("Ctrl+Shift+5") << "ctrl+shift+5" << 23 << int(KeyMapper::Chord::command);
    }
    void realKeysMapByPosition()
    {
        QRVN_ONLY_UNDER_X();
        QFETCH(QString, chord);
        QFETCH(int, keyCode);
        QFETCH(int, mapped);
        KeyProbe probe;
        probe.resize(320, 120);
        probe.setWindowTitle(QStringLiteral("keys"));
        QVERIFY(XHarness::focus(probe));
        QVERIFY(XHarness::key(chord));
        // The modifiers' own presses may arrive first, so the test waits for a mapped press and
        // not merely for an event.
        QTRY_VERIFY_WITH_TIMEOUT(!probe.presses.isEmpty(), 30000);
        const KeyMapper::KeyPress press = probe.presses.last();
        // With scan code 0 the mapper would have used the Qt key, and the row would prove nothing
        // about positions.
        QVERIFY(probe.scanCodes.last() != 0);
        QCOMPARE(press.keyCode, keyCode);
        QCOMPARE(int(press.chord), mapped);
        if (keyCode == 31)
            QVERIFY(XHarness::screenshot(QStringLiteral("keys")));
    }
};

QRVN_TEST(KeyMapperXTest)
} // namespace TestFile_KeyMapperXTest

#include "KeyMapperXTest.moc"
