#include "Diagnostics/Diag.h"
#include "Diagnostics/DiagEvent.h"
#include "Diagnostics/DiagLifecycle.h"
#include "Diagnostics/DiagStore.h"
#include "DiagProbe.h"
#include "ProductIdentity.h"
#include "TestRegistry.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QtTest>

namespace TestFile_DiagLifecycleTest {
namespace {
// The events of one kind in today's day file, read without flushing the store first.
QList<DiagEvent> onDisk(const QString &kind)
{
    QList<DiagEvent> out;
    QFile file(Diag::store().directory() + QStringLiteral("/events-")
               + DiagStore::dayString(QDateTime::currentDateTimeUtc()) + QStringLiteral(".jsonl"));
    if (!file.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const std::optional<DiagEvent> event = DiagEvent::fromJsonLine(line);
        if (event && event->kind() == kind)
            out << *event;
    }
    return out;
}
}

class DiagLifecycleTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // First in the class: no start() has run in this process yet.
    void stopIsOnDiskWhenItReturns()
    {
        for (int i = 0; i < 200; ++i)
            Diag::log(DiagLevel::info, QStringLiteral("lifecycle_filler"), QStringLiteral("Tests"), QStringLiteral("m"));
        DiagLifecycle().stop(QStringLiteral("quit"), {{QStringLiteral("reason"), QStringLiteral("other")},
                                                      {QStringLiteral("exit_code"), QStringLiteral("3")}});
        const QList<DiagEvent> stops = onDisk(QStringLiteral("app_stop"));
        QCOMPARE(stops.size(), 1);
        const DiagEvent &stop = stops.first();
        QCOMPARE(stop.level(), DiagLevel::info);
        QCOMPARE(stop.subsystem(), QStringLiteral("App"));
        QCOMPARE(stop.message(), QStringLiteral("stopping: quit"));
        QCOMPARE(stop.details().value(QStringLiteral("reason")), QStringLiteral("quit"));
        QCOMPARE(stop.details().value(QStringLiteral("exit_code")), QStringLiteral("3"));
        QCOMPARE(stop.details().value(QStringLiteral("uptime_s")), QStringLiteral("0"));
        QCOMPARE(onDisk(QStringLiteral("lifecycle_filler")).size(), 200);
    }

    void startNamesBuildAndProcess_data()
    {
        QTest::addColumn<Diag::Process>("process");
        QTest::addColumn<QString>("kind");
        QTest::newRow("app") << Diag::Process::app << QStringLiteral("app");
        QTest::newRow("cli") << Diag::Process::cli << QStringLiteral("app");
        QTest::newRow("host") << Diag::Process::host << QStringLiteral("host");
        QTest::newRow("host attach") << Diag::Process::hostAttach << QStringLiteral("host");
    }

    void startNamesBuildAndProcess()
    {
        QFETCH(Diag::Process, process);
        QFETCH(QString, kind);
        const Diag::Process before = Diag::process();
        Diag::setProcess(process);
        DiagLifecycle().start();
        Diag::setProcess(before);
        const DiagEvent start = DiagProbe::eventsOfKind(QStringLiteral("app_start")).last();
        QCOMPARE(start.subsystem(), QStringLiteral("App"));
        QCOMPARE(start.message(), ProductIdentity::current().appName + QStringLiteral(" started (") + kind + ")");
        const DiagDetails details = start.details();
        QCOMPARE(details.value(QStringLiteral("mode")), kind);
        QCOMPARE(details.value(QStringLiteral("pid")), QString::number(QCoreApplication::applicationPid()));
        QVERIFY(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+$")).match(details.value(QStringLiteral("os"))).hasMatch());
        QVERIFY(details.value(QStringLiteral("dev")) == QLatin1String("0") || details.value(QStringLiteral("dev")) == QLatin1String("1"));
        QVERIFY(!details.value(QStringLiteral("version")).isEmpty());
        for (const char *key : {"build", "commit", "built"})
            QVERIFY2(details.contains(QString::fromLatin1(key)), key);
    }
};

QRVN_TEST(DiagLifecycleTest)
} // namespace TestFile_DiagLifecycleTest

#include "DiagLifecycleTest.moc"
