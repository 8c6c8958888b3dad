// A paste into a mirrored terminal, as far as the link goes: a 50 MiB file uploaded by
// `HostProjectLink::upload` (1 MiB chunks, one request in flight) into a project of the
// built `quorvane host`, first over this computer's host socket, then over ssh to the
// same host through a loopback sshd (the test fixture's, compiled in). MB/s of the whole
// upload, checked once for the landed size before the figures count. Usage:
// bench_host_upload [executable] [runs, default 3].

#include "BenchProjectLink.h"
#include "BenchHome.h"
#include "LoopbackSshd.h"

#include "ProductIdentity.h"
#include "Remote/HostClientPool.h"
#include "Remote/HostProjectLink.h"
#include "Remote/RemoteCommand.h"
#include "Remote/RemoteHost.h"
#include "Remote/RemoteHostStore.h"
#include "SessionManager.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>
#include <variant>

namespace {
constexpr qint64 kBytes = 50 * 1048576;

int fail(const QString &what)
{
    std::fprintf(stderr, "host_upload: %s\n", qPrintable(what));
    return 1;
}

// Uploads the file `runs` times through a synced link of that host; the MB/s of each run,
// or why it failed.
std::variant<QList<double>, QString> measure(const QUuid &hostID, const QString &project, const QString &file, int runs)
{
    BenchProjectLink bench(hostID, project, QStringLiteral("bench"));
    HostProjectLink &link = bench.link;
    QList<double> rates;
    QString error;
    if (!bench.synced()) {
        error = QStringLiteral("the link did not sync: ") + link.client()->stateText();
    } else {
        for (int run = 0; run < runs && error.isEmpty(); ++run) {
            std::optional<HostUpload::Outcome> outcome;
            QElapsedTimer timer;
            timer.start();
            link.upload({HostUploadSource::fromFile(QUrl::fromLocalFile(file))}, nullptr,
                        [&outcome](const HostUpload::Outcome &o) { outcome = o; });
            if (!waitFor([&] { return outcome.has_value(); }, 600000)) {
                error = QStringLiteral("the upload did not end");
                break;
            }
            const double seconds = double(timer.nsecsElapsed()) / 1e9;
            if (const auto *failure = std::get_if<HostUpload::Failure>(&*outcome)) {
                error = QStringLiteral("the upload failed: ") + failure->description();
                break;
            }
            const QString landed = std::get<QList<HostUploadedFile>>(*outcome).value(0).path;
            if (QFileInfo(landed).size() != kBytes) {
                error = QStringLiteral("the landed file has the wrong size: ") + landed;
                break;
            }
            QFile::remove(landed);
            rates << double(kBytes) / 1048576.0 / seconds;
        }
    }
    if (!error.isEmpty())
        return error;
    return rates;
}

void print(const char *way, const QList<double> &rates)
{
    QStringList each;
    double best = 0;
    for (double rate : rates) {
        each << QString::number(rate, 'f', 1);
        best = std::max(best, rate);
    }
    std::printf("50 MiB upload %s: best %.1f MB/s (runs: %s MB/s)\n", way, best, qPrintable(each.join(QStringLiteral(", "))));
}
}

int main(int argc, char **argv)
{
    BenchHome home;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QByteArray executable = BenchHome::executable(qMin(argc, 2), argv);
    const int runs = argc > 2 ? qMax(1, QString::fromLocal8Bit(argv[2]).toInt()) : 3;

    QProcess host;
    QByteArray log;
    if (!startHost(host, executable, log))
        return fail(QStringLiteral("the host did not start\n") + QString::fromUtf8(log));

    const QString project = home.home.path() + QStringLiteral("/project");
    QDir().mkpath(project);
    QProcess::execute(QStringLiteral("git"), {QStringLiteral("-C"), project, QStringLiteral("init"), QStringLiteral("-q")});
    const QString file = home.home.path() + QStringLiteral("/upload.bin");
    {
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly))
            return fail(QStringLiteral("cannot write ") + file);
        QByteArray block(1048576, Qt::Uninitialized);
        for (int i = 0; i < block.size(); ++i)
            block[i] = char(i * 131 + i / 4099);
        for (int i = 0; i < 50; ++i)
            out.write(block);
    }

    const auto local = measure(RemoteHost::localHostID(), project, file, runs);
    if (const QString *error = std::get_if<QString>(&local))
        return fail(QStringLiteral("local socket: ") + *error);
    print("over the local socket", std::get<QList<double>>(local));

    // The same host over ssh: sshd's sessions get this HOME and runtime folder, and the
    // relay finds the built executable where an installed host keeps it.
    const QString appDir = home.home.path() + ProductIdentity::current().remoteAppPath().mid(1);
    QDir().mkpath(appDir + QStringLiteral("/current"));
    QFile::link(QFileInfo(QString::fromLocal8Bit(executable)).absoluteFilePath(), appDir + QStringLiteral("/current/quorvane"));
    const QString sshdDir = home.home.path() + QStringLiteral("/sshd");
    QDir().mkpath(sshdDir);
    int status = 0;
    {
        LoopbackSshd sshd(sshdDir);
        const QString sshdError = sshd.start({{QStringLiteral("HOME"), home.home.path()},
                                              {QStringLiteral("XDG_RUNTIME_DIR"), qEnvironmentVariable("XDG_RUNTIME_DIR")}});
        if (!sshdError.isEmpty()) {
            std::printf("50 MiB upload over ssh: not measured (no loopback sshd: %s)\n", qPrintable(sshdError));
        } else {
            RemoteCommand::setSshProgramForTesting(sshd.sshWrapper());
            sshd.trustServerKey();
            const RemoteHost entry = sshd.entry();
            RemoteHostStore::shared().upsert(entry);
            const auto overSsh = measure(entry.id, project, file, runs);
            LoopbackSshd::endSharedConnection(entry);
            if (const QString *error = std::get_if<QString>(&overSsh))
                status = fail(QStringLiteral("ssh: ") + *error + QStringLiteral("\n") + sshd.log());
            else
                print("over ssh to 127.0.0.1", std::get<QList<double>>(overSsh));
        }
    }

    QProcess::execute(QString::fromLocal8Bit(executable), {QStringLiteral("host-stop")});
    host.waitForFinished(20000);
    return status;
}
