/*
 * Runs the built executable inside bwrap with the GUI, web engine, multimedia and speech libraries
 * covered by /dev/null, and checks what still works without them. The setup skips the tests where
 * bwrap is absent or cannot build a sandbox, since nothing could be masked there. The bridge and
 * host tests exchange a message with the process, then find it below bwrap and read its memory map
 * while it still runs, before they shut it down. The window test expects the opposite outcome: an
 * exit with a message.
 */
#include "HostWire.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Host/HostToken.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

namespace TestFile_LightModesTest {
namespace {
// What the windows, the player and dictation load late, and what host mode and the MCP
// bridge must therefore run without.
const QStringList optionalLibraries{
    QStringLiteral("libQt6Gui.so.6"), QStringLiteral("libQt6Widgets.so.6"),
    QStringLiteral("libQt6WebEngineCore.so.6"), QStringLiteral("libQt6WebEngineWidgets.so.6"),
    QStringLiteral("libQt6Multimedia.so.6"), QStringLiteral("libQt6MultimediaWidgets.so.6"),
    QStringLiteral("libpocketsphinx.so.3")};

// Goes by canonical paths, because a name such as libQt6Gui.so.6 is usually a link to a file with
// a longer version. The mask has to cover the file itself, whichever link leads to it.
QStringList installedOptionalLibraries()
{
    QStringList found;
    for (const QString &folder : {QStringLiteral("/usr/lib/x86_64-linux-gnu"), QStringLiteral("/lib/x86_64-linux-gnu"),
                                  QStringLiteral("/usr/lib"), QStringLiteral("/lib")}) {
        for (const QString &name : optionalLibraries) {
            const QFileInfo file(folder + QLatin1Char('/') + name);
            // exists() follows links, so a link whose target is gone is passed over; its canonical
            // path would be empty.
            if (file.exists())
                found << file.canonicalFilePath();
        }
    }
    // Where /lib is a link to /usr/lib, the same file is found through both folders. Its canonical
    // path is then equal, and one mask per file remains.
    found.removeDuplicates();
    return found;
}

// The built executable in a view of this machine where each optional library is an
// empty file: a process that needed one could not start, or could not load it later.
QStringList withoutOptionalLibraries(const QStringList &arguments)
{
    // bwrap carries out its mounts in the order given. The bind of the whole root must come first,
    // or it would cover the masks added after it.
    QStringList command{QStringLiteral("--dev-bind"), QStringLiteral("/"), QStringLiteral("/"),
                        QStringLiteral("--die-with-parent")};
    for (const QString &library : installedOptionalLibraries())
        command << QStringLiteral("--ro-bind") << QStringLiteral("/dev/null") << library;
    // The "--" ends bwrap's own options, so that arguments such as --session reach the executable.
    return command << QStringLiteral("--") << QStringLiteral(QRVN_APP_EXECUTABLE) << arguments;
}

// The process bwrap started (its only child).
qint64 childOf(qint64 pid)
{
    // The kernel lists a child under the thread that started it, so the tasks of the process are
    // searched in turn until one names a child. The result is 0 when none does, or when the
    // process is gone.
    QDirIterator tasks(QStringLiteral("/proc/%1/task").arg(pid), QDir::Dirs | QDir::NoDotAndDotDot);
    while (tasks.hasNext()) {
        QFile children(tasks.next() + QStringLiteral("/children"));
        if (children.open(QIODevice::ReadOnly)) {
            // The pids stand in one line separated by spaces, "4711 " for a single child.
            // Splitting an empty file still gives one empty entry, hence the second check below.
            const QList<QByteArray> pids = children.readAll().simplified().split(' ');
            if (!pids.isEmpty() && !pids.first().isEmpty())
                return pids.first().toLongLong();
        }
    }
    return 0;
}

// The libraries mapped into the process, by file name.
QStringList mappedLibraries(qint64 pid)
{
    // A process that has ended gives an empty list, the same as one that maps no library. Callers
    // therefore first look for a library that must be there.
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    QStringList names;
    // The path starts at the first slash of a line; lines without one are anonymous memory. A
    // library has a line for each mapped segment, so its name turns up several times before the
    // duplicates go.
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const qsizetype slash = line.indexOf('/');
        if (slash >= 0 && line.contains(".so"))
            names << QFileInfo(QString::fromUtf8(line.mid(slash))).fileName();
    }
    names.removeDuplicates();
    return names;
}

// Compares by parts of names, since the map shows the real file, libQt6Gui.so.6.x, and not the
// link. Names that begin with quorvane- count as well, although withoutOptionalLibraries does not
// mask them.
QStringList optionalAmong(const QStringList &mapped)
{
    QStringList hits;
    for (const QString &name : mapped) {
        if (name.contains(QLatin1String("Qt6Gui")) || name.contains(QLatin1String("Qt6Widgets")) ||
            name.contains(QLatin1String("WebEngine")) || name.contains(QLatin1String("Multimedia")) ||
            name.contains(QLatin1String("pocketsphinx")) || name.startsWith(QLatin1String("quorvane-")))
            hits << name;
    }
    return hits;
}
}

// Host mode and the MCP bridge start and serve where Qt's GUI libraries and the player's
// and dictation's cannot be loaded at all, and map none of them.
class LightModesTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        const QString bwrap = QStandardPaths::findExecutable(QStringLiteral("bwrap"));
        if (bwrap.isEmpty())
            QSKIP("bwrap is not installed (scripts/install-deps.sh installs it)");
        // An installed bwrap may still be refused by the kernel or by system policy, so a trivial
        // command is tried before the tests rely on it.
        QProcess probe;
        probe.start(bwrap, {QStringLiteral("--dev-bind"), QStringLiteral("/"), QStringLiteral("/"), QStringLiteral("true")});
        if (!probe.waitForFinished(30000) || probe.exitCode() != 0)
            QSKIP("bwrap cannot create a sandbox here (user namespaces off?)");
        // With few of the libraries installed there would be little to mask, and the tests would
        // pass without showing anything. At least five distinct files must be found.
        QVERIFY2(installedOptionalLibraries().size() >= 5, qPrintable(installedOptionalLibraries().join(QLatin1Char(' '))));
    }

    void bridgeAnswers()
    {
        QProcess bridge;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), TestHome::makeDir(QStringLiteral("light-bridge")));
        // Values inherited from the session that runs the tests must not reach the bridge.
        env.remove(QStringLiteral("QRVN_ORCH_SOCK"));
        env.remove(QStringLiteral("QRVN_ORCH_TOKEN"));
        bridge.setProcessEnvironment(env);
        bridge.start(QStringLiteral("bwrap"),
                     withoutOptionalLibraries({QStringLiteral("mcp-bridge"), QStringLiteral("--session"), QStringLiteral("1")}));
        QVERIFY(bridge.waitForStarted(30000));
        // A message is one line of JSON, so the newline is part of the request and a full line is
        // awaited as the answer.
        bridge.write(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n");
        QVERIFY2(QTest::qWaitFor([&] { return bridge.canReadLine(); }, 60000), bridge.readAllStandardError().constData());
        const QJsonObject answer = QJsonDocument::fromJson(bridge.readLine()).object();
        QCOMPARE(answer.value(QStringLiteral("result"))[QStringLiteral("protocolVersion")].toString(),
                 QStringLiteral("2025-06-18"));
        // processId() is bwrap's own pid, and bwrap's map says nothing about the application.
        const qint64 pid = childOf(bridge.processId());
        QVERIFY(pid > 0);
        const QStringList mapped = mappedLibraries(pid);
        // Shows that the map was really read; an empty one would pass the next check too.
        QVERIFY2(!mapped.filter(QStringLiteral("libQt6Core.so")).isEmpty(), qPrintable(mapped.join(QLatin1Char(' '))));
        QCOMPARE(optionalAmong(mapped), QStringList());
        // End of input is the signal to stop: the bridge has to finish by itself within 30
        // seconds.
        bridge.closeWriteChannel();
        QVERIFY(bridge.waitForFinished(30000));
    }

    // Where the windows cannot load, the application says why instead of starting half.
    void windowsSayWhyTheyCannotOpen()
    {
        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), TestHome::makeDir(QStringLiteral("light-windows")));
        // The offscreen platform needs no display, so a missing one cannot be what stops the
        // windows.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        app.setProcessEnvironment(env);
        app.start(QStringLiteral("bwrap"), withoutOptionalLibraries({}));
        QVERIFY(app.waitForFinished(60000));
        QCOMPARE(app.exitCode(), 1);
        const QString error = QString::fromLocal8Bit(app.readAllStandardError());
        QVERIFY2(error.startsWith(QLatin1String("quorvane: cannot open windows: the window module could not be loaded: ")),
                 qPrintable(error));
        // The text after the fixed prefix depends on which library fails first, so just the common
        // start of the Qt names is looked for.
        QVERIFY2(error.contains(QLatin1String("libQt6")), qPrintable(error));
    }

    void hostServes()
    {
        const HostMachine machine(QStringLiteral("light-host"));
        QProcess host;
        host.setProcessEnvironment(machine.environment());
        host.start(QStringLiteral("bwrap"), withoutOptionalLibraries({QStringLiteral("host")}));
        QVERIFY(host.waitForStarted(30000));
        // An early exit ends the wait as well, so a host that fails to start is reported at once
        // and not after a minute. The next line tells the two cases apart.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(machine.socketPath()) || host.state() == QProcess::NotRunning, 60000);
        QVERIFY2(host.state() == QProcess::Running, host.readAllStandardError().constData());
        const std::optional<QString> token = HostToken::read(machine.configDir());
        QVERIFY(token);
        RawHostClient client(machine.socketPath());
        QVERIFY(client.isConnected());
        const std::optional<QJsonObject> hello = client.greet(*token);
        QVERIFY(hello);
        // An answer alone is not enough, as a refusal is an answer too; it has to carry a result.
        QVERIFY2(hello->contains(QStringLiteral("result")), qPrintable(QString::fromUtf8(HostProtocol::encode(*hello))));
        const qint64 pid = childOf(host.processId());
        QVERIFY(pid > 0);
        const QStringList mapped = mappedLibraries(pid);
        QVERIFY2(!mapped.filter(QStringLiteral("libQt6Network.so")).isEmpty(), qPrintable(mapped.join(QLatin1Char(' '))));
        QCOMPARE(optionalAmong(mapped), QStringList());
        host.terminate();
        // The way the host ends is not checked. One that has not stopped after 15 seconds is
        // killed, so that it does not outlive the test.
        if (!host.waitForFinished(15000)) {
            host.kill();
            host.waitForFinished(5000);
        }
    }
};

QRVN_TEST(LightModesTest)
} // namespace TestFile_LightModesTest

#include "LightModesTest.moc"
