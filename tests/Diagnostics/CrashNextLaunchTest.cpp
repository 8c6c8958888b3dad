#include "Diagnostics/DiagAttachment.h"
#include "Diagnostics/DiagEvent.h"
#include "DiagProbe.h"
#include "Platform/TerminationSignals.h"
#include "ProductIdentity.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <map>
#include <memory>
#include <sys/syscall.h>
#include <unistd.h>

namespace TestFile_CrashNextLaunchTest {
namespace {
struct Run
{
    QProcess::ExitStatus status = QProcess::NormalExit;
    int exitCode = -1;
    QByteArray output;
};

// The helper's environment with HOME as given and every folder under it.
QProcessEnvironment inHome(const QString &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    for (const char *name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
        env.remove(QString::fromLatin1(name));
    return env;
}

// One launch of the helper as the application, in its own HOME.
Run launch(const QString &home, const QString &mode, const QString &program = QStringLiteral(QRVN_CRASHING_RUN))
{
    QProcess process;
    process.setProcessEnvironment(inHome(home));
    process.start(program, {QStringLiteral("launch"), mode});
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

    // Nothing keeps a second windowed instance from starting beside the first: the first's
    // marker then belongs to a run still going. Each step starts a run that stays ("live
    // NAME"), ends one cleanly ("quit NAME") or kills it ("kill NAME"), or launches and
    // quits again ("next"); a start names how it must find the run before it, crashed or
    // clean.
    void besideALiveRun_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("a launch beside a live run, then that run is killed")
            << QStringList{"live a clean", "next clean", "kill a", "next crashed", "next clean"};
        QTest::newRow("the first quits cleanly, the second is killed")
            << QStringList{"live a clean", "live b clean", "quit a", "kill b", "next crashed"};
        QTest::newRow("the second quits cleanly, the first is killed")
            << QStringList{"live a clean", "live b clean", "quit b", "kill a", "next crashed"};
        QTest::newRow("both quit cleanly")
            << QStringList{"live a clean", "live b clean", "quit a", "quit b", "next clean"};
        // The run beside quit between the look and the open: the marker is then empty.
        QTest::newRow("a launch beside a live run with an empty marker")
            << QStringList{"live a clean", "empty -", "live b clean", "written -"};
        QTest::newRow("a killed run, then two side by side")
            << QStringList{"live a clean", "kill a", "live b crashed", "live c clean", "quit c", "quit b", "next clean"};
    }

    void besideALiveRun()
    {
        QFETCH(QStringList, steps);
        static int row = 0;
        const QString home = TestHome::makeDir(QStringLiteral("beside-live-") + QString::number(++row));
        std::map<QString, std::unique_ptr<QProcess>> runs;
        for (const QString &step : steps) {
            const QStringList words = step.split(QLatin1Char(' '));
            const QString &verb = words.at(0);
            const QString &name = words.at(1);
            const QString expected = words.value(2, name);
            if (verb == QLatin1String("live")) {
                auto process = std::make_unique<QProcess>();
                process->setProcessEnvironment(inHome(home));
                process->start(QStringLiteral(QRVN_CRASHING_RUN), {QStringLiteral("launch"), QStringLiteral("live")});
                QVERIFY2(process->waitForStarted(60000), qPrintable(step));
                QTRY_VERIFY_WITH_TIMEOUT(process->canReadLine() || process->state() != QProcess::Running, 60000);
                QCOMPARE(QString::fromUtf8(process->readLine()), QStringLiteral("armed ") + expected + QLatin1Char('\n'));
                runs[name] = std::move(process);
            } else if (verb == QLatin1String("quit")) {
                QProcess &process = *runs.at(name);
                process.write("quit\n");
                process.closeWriteChannel();
                QVERIFY2(process.waitForFinished(60000), qPrintable(step));
                QCOMPARE(process.exitStatus(), QProcess::NormalExit);
                QCOMPARE(process.exitCode(), 0);
            } else if (verb == QLatin1String("empty") || verb == QLatin1String("written")) {
                const QDir folder(home + QStringLiteral("/.local/share/Quorvane"));
                const QStringList markers = folder.entryList({QStringLiteral("last-run-*.marker")}, QDir::Files);
                QCOMPARE(markers.size(), 1);
                QFile marker(folder.filePath(markers.first()));
                if (verb == QLatin1String("empty"))
                    QVERIFY(marker.resize(0));
                else
                    QVERIFY2(marker.size() > 0, qPrintable(step));
            } else if (verb == QLatin1String("kill")) {
                QProcess &process = *runs.at(name);
                process.kill();
                QVERIFY2(process.waitForFinished(60000), qPrintable(step));
            } else {
                const Run next = launch(home, QStringLiteral("next"));
                QCOMPARE(next.exitCode, 0);
                const QJsonObject answer = QJsonDocument::fromJson(next.output).object();
                QVERIFY2(answer.contains("crashed"), next.output.constData());
                QVERIFY2(answer.value("crashed").toBool() == (expected == QLatin1String("crashed")),
                         qPrintable(step + QStringLiteral(": ") + QString::fromUtf8(next.output)));
            }
        }
        // A run still going is killed as its QProcess goes.
    }

    // A run that takes SIGTERM and SIGINT as a clean quit, asked to quit by a signal
    // every half second (as an owner repeats a kill) or by two at once (as systemd sends
    // SIGHUP right behind SIGTERM). One whose main thread answers quits cleanly at the
    // first; one whose main thread hangs never takes them, and ends by the signal once
    // one has waited unread for the given time, leaving its marker for the next launch.
    void askedToQuitBySignals_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("repeated");
        QTest::newRow("an answering run, SIGTERM twice at once") << "answering" << SIGTERM << false;
        QTest::newRow("an answering run, SIGTERM repeated") << "answering" << SIGTERM << true;
        QTest::newRow("a hung run, SIGTERM repeated") << "hung" << SIGTERM << true;
        QTest::newRow("a hung run, SIGINT repeated") << "hung" << SIGINT << true;
    }

    void askedToQuitBySignals()
    {
        QFETCH(QString, mode);
        QFETCH(int, signal);
        QFETCH(bool, repeated);
        const QString home = TestHome::makeDir(QStringLiteral("asked-to-quit-") + mode);
        QProcess process;
        process.setProcessEnvironment(inHome(home));
        process.start(QStringLiteral(QRVN_CRASHING_RUN), {QStringLiteral("launch"), mode});
        QVERIFY(process.waitForStarted(60000));
        QTRY_VERIFY_WITH_TIMEOUT(process.canReadLine() || process.state() != QProcess::Running, 60000);
        QCOMPARE(QString::fromUtf8(process.readLine()), mode + QLatin1Char('\n'));

        const pid_t pid = pid_t(process.processId());
        QElapsedTimer sinceFirst;
        sinceFirst.start();
        QCOMPARE(::kill(pid, signal), 0);
        if (!repeated)
            QCOMPARE(::kill(pid, signal), 0);
        QTimer again;
        if (repeated) {
            QObject::connect(&again, &QTimer::timeout, &again, [pid, signal] { ::kill(pid, signal); });
            again.start(500);
        }
        QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 60000);
        again.stop();

        const Run next = launch(home, QStringLiteral("next"));
        QCOMPARE(next.exitCode, 0);
        const bool crashed = QJsonDocument::fromJson(next.output).object().value("crashed").toBool();
        if (mode == QLatin1String("answering")) {
            QCOMPARE(process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(process.exitCode(), 0);
            QVERIFY2(!crashed, next.output.constData());
        } else {
            QCOMPARE(process.exitStatus(), QProcess::CrashExit);
            QCOMPARE(process.exitCode(), signal);
            QVERIFY2(sinceFirst.elapsed() >= TerminationSignals::unansweredSeconds * 1000,
                     qPrintable(QString::number(sinceFirst.elapsed())));
            QVERIFY2(crashed, next.output.constData());
            QCOMPARE(DiagProbe::eventsInHome(home, QStringLiteral("unclean_exit")).size(), 1);
        }
    }

    // The next launch names the crashed run's frames, ours (in the executable and in the
    // shared core) and Qt's, against the objects that ran; what is shown and stored keeps
    // the names but not the owner's home or a secret-looking word in a path.
    void reportNamesItsFrames()
    {
        const QString home = TestHome::makeDir(QStringLiteral("named-frames"));
        const QString token = QStringLiteral("ghp_Zx8kQ2mN7pR4tV6wY1bC3dF5gH9jK0lM2nP4");
        const QString folder = home + QStringLiteral("/apps/") + token;
        QVERIFY(QDir().mkpath(folder));
        const QString program = folder + QStringLiteral("/qrvn_crashing_run");
        QVERIFY(QFile::copy(QStringLiteral(QRVN_CRASHING_RUN), program));
        QVERIFY(QFile::setPermissions(program, QFile::permissions(program) | QFile::ExeOwner));

        QCOMPARE(launch(home, QStringLiteral("segv"), program).status, QProcess::CrashExit);
        const Run next = launch(home, QStringLiteral("next"), program);
        QCOMPARE(next.exitCode, 0);
        const QString context = QJsonDocument::fromJson(next.output).object().value("context").toString();

        const QList<DiagEvent> found = DiagProbe::eventsInHome(home, QStringLiteral("crash_report_found"));
        QCOMPARE(found.size(), 1);
        QFile attachment(home + QStringLiteral("/.config/quorvane/diag/attachments/") +
                         found.first().details().value(QStringLiteral("attachment")) + QStringLiteral(".json"));
        QVERIFY(attachment.open(QIODevice::ReadOnly));
        const std::optional<DiagAttachment> excerpt = DiagAttachment::fromJson(attachment.readAll());
        QVERIFY(excerpt);

        for (const QString &text : {context, excerpt->text}) {
            QVERIFY2(text.contains(QStringLiteral("\nSymbolised: ")), qPrintable(text));
            // The crashing function, in the fixture's executable.
            QVERIFY2(text.contains(QRegularExpression(QStringLiteral("qrvn_crashing_run \\+0x[0-9a-f]+  .*dereferenceNull\\(\\) \\(CrashingRun\\.cpp:\\d+\\)"))),
                     qPrintable(text));
            // The handler, in the shared core, and Qt's event loop, by their exported names.
            QVERIFY2(text.contains(QRegularExpression(QStringLiteral("libquorvane\\.so[.0-9]* \\+0x[0-9a-f]+  .*onFatalSignal"))), qPrintable(text));
            QVERIFY2(text.contains(QRegularExpression(QStringLiteral("libQt6Core\\.so[.0-9]* \\+0x[0-9a-f]+  QCoreApplication::exec\\(\\)"))),
                     qPrintable(text));
            QVERIFY2(!text.contains(home), qPrintable(text));
            QVERIFY2(!text.contains(token), qPrintable(text));
            QVERIFY2(text.contains(QStringLiteral("Path: ~/apps/<redacted>/qrvn_crashing_run")), qPrintable(text));
        }
        // The report's time is still the crash's: the uptime is the run's, not the naming's.
        QVERIFY2(context.contains(QStringLiteral("\n\nUptime before crash: 1s\n\n")), qPrintable(context));
    }

    // A crash inside a module, which ran from a memory file gone with the process: the
    // next launch of the same build names its frames from the library it carries.
    void moduleFramesAreNamed()
    {
        const QString home = TestHome::makeDir(QStringLiteral("module-frames"));
        QCOMPARE(launch(home, QStringLiteral("module")).status, QProcess::CrashExit);
        const Run next = launch(home, QStringLiteral("next"));
        QCOMPARE(next.exitCode, 0);
        const QString context = QJsonDocument::fromJson(next.output).object().value("context").toString();
        QVERIFY2(context.contains(QStringLiteral("Signal: SIGABRT")), qPrintable(context));
        QVERIFY2(context.contains(QRegularExpression(QStringLiteral(
                     "/memfd:quorvane-webview \\(deleted\\) \\+0x[0-9a-f]+  .*(qrvn_webview_make_view|View::View).* \\(WebViewModule\\.cpp:\\d+\\)"))),
                 qPrintable(context));
    }

    // The application itself, dying in its windows: the window module is carried without
    // its debug information, and the next launch still names its frames by file and line.
    void windowFramesAreNamed()
    {
        const QString home = TestHome::makeDir(QStringLiteral("window-frames"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        for (const char *name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
            env.remove(QString::fromLatin1(name));
        const auto windowsLoaded = [](qint64 pid) {
            QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
            return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("/memfd:quorvane-window");
        };
        QProcess first;
        first.setProcessEnvironment(env);
        first.start(QStringLiteral(QRVN_APP_EXECUTABLE), QStringList());
        QVERIFY(first.waitForStarted(30000));
        QTRY_VERIFY_WITH_TIMEOUT(windowsLoaded(first.processId()), 60000);
        // Settled in the event loop, which the window module's entry runs.
        QTest::qWait(2000);
        const pid_t pid = pid_t(first.processId());
        QCOMPARE(::syscall(SYS_tgkill, pid, pid, SIGSEGV), 0L);
        QVERIFY(first.waitForFinished(60000));
        QCOMPARE(first.exitStatus(), QProcess::CrashExit);

        QProcess next;
        next.setProcessEnvironment(env);
        next.start(QStringLiteral(QRVN_APP_EXECUTABLE), QStringList());
        QVERIFY(next.waitForStarted(30000));
        auto stop = qScopeGuard([&next] {
            next.kill();
            next.waitForFinished(30000);
        });
        const QRegularExpression named(QStringLiteral(
            "/memfd:quorvane-window \\(deleted\\) \\+0x[0-9a-f]+  .*qrvn_window_run.* \\(WindowMain\\.cpp:\\d+\\)"));
        QString report;
        const auto reportNamesTheEntry = [&] {
            QDirIterator reports(home, {QStringLiteral("*.ips")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (reports.hasNext()) {
                QFile file(reports.next());
                if (file.open(QIODevice::ReadOnly))
                    report = QString::fromUtf8(file.readAll());
                if (report.contains(named))
                    return true;
            }
            return false;
        };
        QVERIFY2(QTest::qWaitFor(reportNamesTheEntry, 60000), qPrintable(report));
    }
};

QRVN_TEST(CrashNextLaunchTest)
} // namespace TestFile_CrashNextLaunchTest

#include "CrashNextLaunchTest.moc"
