#include "Platform/ProcessMemory.h"
#include "TestRegistry.h"

#include <QtTest>

#include <cstring>
#include <memory>

namespace TestFile_ProcessMemoryTest {
class ProcessMemoryTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Private clean and dirty pages and swap, in kB, make the figure; shared pages and
    // the proportional sums do not.
    void privateBytes_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<quint64>("bytes");
        QTest::newRow("the three fields") << QByteArray("564360c7b000-7ffd98556000 ---p 00000000 00:00 0    [rollup]\n"
                                                        "Rss:                1772 kB\n"
                                                        "Pss:                 191 kB\n"
                                                        "Shared_Clean:       1624 kB\n"
                                                        "Private_Clean:        40 kB\n"
                                                        "Private_Dirty:       108 kB\n"
                                                        "Swap:                 12 kB\n"
                                                        "SwapPss:               7 kB\n")
                                          << quint64((40 + 108 + 12) * 1024);
        QTest::newRow("no swap line") << QByteArray("Private_Clean: 1 kB\nPrivate_Dirty: 2 kB\n") << quint64(3 * 1024);
        QTest::newRow("empty") << QByteArray() << quint64(0);
        QTest::newRow("not a number") << QByteArray("Private_Clean: lots kB\nPrivate_Dirty: 2 kB\n") << quint64(2048);
        QTest::newRow("another unit") << QByteArray("Private_Clean: 5 MB\nSwap: 1 kB\n") << quint64(1024);
        QTest::newRow("a longer name") << QByteArray("Private_Dirty_Extra: 9 kB\nSwapPss: 9 kB\n") << quint64(0);
    }
    void privateBytes()
    {
        QFETCH(QByteArray, text);
        QFETCH(quint64, bytes);
        QCOMPARE(ProcessMemory::privateBytes(text), bytes);
    }

    // Memory this process writes to shows in its figure.
    void footprintFollowsWhatTheProcessHolds()
    {
        const quint64 before = ProcessMemory::footprint();
        QVERIFY(before > 0);
        constexpr size_t size = 64u << 20;
        std::unique_ptr<char[]> block(new char[size]);
        std::memset(block.get(), 0x5a, size);
        // Read again for a while: on a loaded machine the kernel's figure was seen to lag
        // behind pages just written.
        quint64 after = 0;
        QTRY_VERIFY2_WITH_TIMEOUT((after = ProcessMemory::footprint()) >= before + size * 9 / 10,
                                  qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(after)), 10000);
        QCOMPARE(block[size - 1], char(0x5a));
    }
};

QRVN_TEST(ProcessMemoryTest)
} // namespace TestFile_ProcessMemoryTest

#include "ProcessMemoryTest.moc"
