#include "Diagnostics/DiagAttachment.h"
#include "Diagnostics/DiagEvent.h"
#include "DiagProbe.h"
#include "ProductIdentity.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QtTest>

namespace {
struct Run
{
    QProcess::ExitStatus status = QProcess::NormalExit;
    int exitCode = -1;
    QByteArray output;
};

// One launch of the helper as the application, in its own HOME.
Run launch(const QString &home, const QString &mode)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    for (const char *name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
        env.remove(QString::fromLatin1(name));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(QRVN_CRASHING_RUN), {QStringLiteral("launch"), mode});
    process.waitForFinished(60000);
    return Run {process.exitStatus(), process.exitCode(), process.readAllStandardOutput()};
}
}

// A run that crashes (or is killed), then the next launch in the same HOME: the marker
// makes the previous run count as crashed, the scan records its report with an excerpt,
// and the prompt's texts carry the report's head and the run's uptime.
class CrashNextLaunchTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void nextLaunch_data()
    {
        QTest::addColumn<QString>("death");
        QTest::addColumn<bool>("withReport");
        QTest::newRow("fatal signal") << "segv" << true;
        QTest::newRow("killed") << "kill" << false;
    }

    void nextLaunch()
    {
        QFETCH(QString, death);
        QFETCH(bool, withReport);
        const QString home = TestHome::makeDir(QStringLiteral("next-launch-") + death);
        const Run crashed = launch(home, death);
        QCOMPARE(crashed.status, QProcess::CrashExit);

        const Run next = launch(home, QStringLiteral("next"));
        QCOMPARE(next.status, QProcess::NormalExit);
        QCOMPARE(next.exitCode, 0);
        const QJsonObject prompt = QJsonDocument::fromJson(next.output).object();
        QVERIFY2(prompt.value("crashed").toBool(), next.output.constData());
        const QString message = prompt.value("message").toString();
        const QString context = prompt.value("context").toString();
        QVERIFY2(message.startsWith(QStringLiteral("[crash] Quorvane ")), qPrintable(message));
        QVERIFY2(context.startsWith(QStringLiteral("Previous run: Quorvane ")), qPrintable(context));
        QVERIFY2(context.contains(QStringLiteral("\nStarted: 20")), qPrintable(context));

        const QList<DiagEvent> unclean = DiagProbe::eventsInHome(home, QStringLiteral("unclean_exit"));
        QCOMPARE(unclean.size(), 1);
        QVERIFY(unclean.first().details().value(QStringLiteral("previous_version")) != QLatin1String("unknown"));
        QCOMPARE(DiagProbe::eventsInHome(home, QStringLiteral("app_start")).size(), 2);
        QCOMPARE(DiagProbe::eventsInHome(home, QStringLiteral("app_stop")).size(), 1);
        const QList<DiagEvent> found = DiagProbe::eventsInHome(home, QStringLiteral("crash_report_found"));

        const QString appName = ProductIdentity::current().appName;
        if (withReport) {
            QCOMPARE(found.size(), 1);
            const QString report = found.first().details().value(QStringLiteral("report"));
            QVERIFY2(report.startsWith(appName + QLatin1Char('-')) && report.endsWith(QStringLiteral(".ips")), qPrintable(report));
            const QString attachmentName = found.first().details().value(QStringLiteral("attachment"));
            QCOMPARE(attachmentName, report);
            QFile attachment(home + QStringLiteral("/.config/quorvane/diag/attachments/") + attachmentName + QStringLiteral(".json"));
            QVERIFY(attachment.open(QIODevice::ReadOnly));
            const std::optional<DiagAttachment> excerpt = DiagAttachment::fromJson(attachment.readAll());
            QVERIFY(excerpt);
            QVERIFY2(excerpt->text.contains(QStringLiteral("\nSignal: SIGSEGV (11)\n")), qPrintable(excerpt->text));

            QVERIFY2(context.contains(QStringLiteral("\n\nUptime before crash: 1s\n\n")), qPrintable(context));
            QVERIFY2(context.contains(QStringLiteral("Crash report %1 (first 200 lines):\nProcess: %2 [").arg(report, appName)),
                     qPrintable(context));
            QVERIFY2(context.contains(QStringLiteral("\nSignal: SIGSEGV (11)\nAddress: 0x0\n")), qPrintable(context));
            QVERIFY(!context.contains(QStringLiteral("No .ips")));
        } else {
            QVERIFY(found.isEmpty());
            QVERIFY2(context.endsWith(QStringLiteral("\n\nUptime before crash: unknown\n\n"
                                                     "No .ips or .hang diagnostic report found (typical for SIGKILL/SIGPIPE terminations).")),
                     qPrintable(context));
        }

        // That launch quit cleanly: the one after it finds nothing to offer.
        const Run after = launch(home, QStringLiteral("next"));
        QCOMPARE(after.exitCode, 0);
        const QJsonObject clean = QJsonDocument::fromJson(after.output).object();
        QVERIFY(clean.contains("crashed"));
        QVERIFY(!clean.value("crashed").toBool());
        QVERIFY(clean.value("context").toString().isEmpty());
        QCOMPARE(DiagProbe::eventsInHome(home, QStringLiteral("unclean_exit")).size(), 1);
    }
};

QRVN_TEST(CrashNextLaunchTest)
#include "CrashNextLaunchTest.moc"
