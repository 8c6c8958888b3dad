// The Claude status line's cost: the relay's median time per tick (user settings read by
// jq, then by the awk reader), and one watcher pass over 1,000 status documents (the
// stock-taking at start, and a rescan until every document is delivered).

#include "Agent/Limits/ClaudeStatusLine.h"
#include "Agent/Limits/ClaudeStatusLineRegistry.h"
#include "Agent/Limits/ClaudeStatusLineWatcher.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {
// Times the status line relay as a shell process, then a watcher reading 1,000 files in the same
// process. The relay is installed into a temporary directory and run through medianTick with two
// PATH values, the second holding no jq, so both ways of reading the settings are timed with one
// script. The watcher part then fills its own directory, calls start() and rescan() in that order,
// and pumps events until the delivery callback has counted every document. The exit status rests
// on the installation and that count.
const QByteArray kPayload = R"({"session_id":"s","model":{"id":"claude-sonnet-4-5"},"rate_limits":{"five_hour":{"used_percentage":5}}})";

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// Median milliseconds of `runs` ticks; -1 when a tick failed or wrote no document.
double medianTick(const QString &relay, const QProcessEnvironment &env, const QString &document, int runs)
{
    // Needs at least one run, since an empty list has no middle element.
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        // Removing the last tick's document makes the existence check below prove that this tick
        // wrote one.
        QFile::remove(document);
        QProcess process;
        process.setProcessEnvironment(env);
        QElapsedTimer timer;
        // Started before the process, so the figure includes launching the shell as well as the
        // script's work.
        timer.start();
        process.start("/bin/sh", {relay});
        process.write(kPayload);
        // Sends end of input; a reader such as the cat in the settings' command would otherwise
        // wait until the timeout.
        process.closeWriteChannel();
        if (!process.waitForFinished(30000) || process.exitCode() != 0 || !QFile::exists(document))
            return -1;
        times.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    // With 40 runs this is index 20, the upper of the two middle values, not their mean.
    return times[times.size() / 2];
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString relay = dir.path() + "/quorvane-statusline-relay.sh";
    if (!ClaudeStatusLine::installRelay(relay))
        return 1;
    QDir().mkpath(dir.path() + "/home/.claude");
    writeFile(dir.path() + "/home/.claude/settings.json",
              R"J({"theme":"dark","statusLine":{"type":"command","command":"cat >/dev/null"},"permissions":{"allow":["Bash(ls:*)"]}})J");
    const QString sessionID = "0F0E0D0C-0000-4000-8000-000000000001";
    const QString document = dir.path() + "/status/" + sessionID + ".json";

    const QString noJq = dir.path() + "/nojq";
    QDir().mkpath(noJq);
    // Only these six tools are linked, so a PATH of just this directory hides an installed jq.
    for (const char *tool : {"cat", "mkdir", "mv", "rm", "sh", "awk"})
        QFile::link(QStandardPaths::findExecutable(QString::fromLatin1(tool)), noJq + "/" + tool);

    // Starts empty rather than as a copy of this process's environment, so the relay gets just the
    // variables inserted here.
    QProcessEnvironment env;
    env.insert("HOME", dir.path() + "/home");
    env.insert("QRVN_STATUS_DIR", dir.path() + "/status");
    env.insert("QRVN_SESSION_ID", sessionID);
    const int runs = 40;
    if (!QStandardPaths::findExecutable("jq").isEmpty()) {
        env.insert("PATH", qEnvironmentVariable("PATH"));
        std::printf("relay tick, settings read by jq:  median %.2f ms over %d ticks\n",
                    medianTick(relay, env, document, runs), runs);
    } else {
        std::printf("relay tick, settings read by jq:  jq not installed\n");
    }
    // Replaces the PATH the jq run may have set; HOME, the status directory and the session stay
    // the same.
    env.insert("PATH", noJq);
    std::printf("relay tick, settings read by awk: median %.2f ms over %d ticks\n",
                medianTick(relay, env, document, runs), runs);

    // One watcher pass over 1,000 documents.
    const QString status = dir.path() + "/many";
    QDir().mkpath(status);
    for (int i = 0; i < 1000; ++i)
        writeFile(status + "/" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + ".json", kPayload + "\n");
    auto registry = std::make_shared<ClaudeStatusLineRegistry>(LimitsClock::Now(), 60);
    // Both counters are captured by reference and declared before the watcher, so they outlive its
    // callbacks.
    int delivered = 0;
    int seeds = 0;
    auto watcher = std::make_shared<ClaudeStatusLineWatcher>(
        status, registry, [&delivered](const ClaudeStatusLineWatcher::Delivery &) { ++delivered; },
        [&seeds](const AgentLimits &, LimitsTime) { ++seeds; });
    QElapsedTimer timer;
    timer.start();
    watcher->start();
    // Covers the start() call alone; work it leaves to the event loop falls outside this figure.
    const double stockMs = timer.nsecsElapsed() / 1e6;
    timer.restart();
    watcher->rescan();
    // Deliveries that come through the event loop can run only while this pumps it; after 60
    // seconds it gives up.
    while (delivered < 1000 && timer.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const double rescanMs = timer.nsecsElapsed() / 1e6;
    std::printf("watcher start over 1000 documents (stock-taking, %d seed): %.1f ms\n", seeds, stockMs);
    std::printf("rescan delivering %d of 1000 documents: %.1f ms\n", delivered, rescanMs);
    // Exactly 1,000 is required, so a document delivered twice can fail the run just as a lost one
    // can.
    return delivered == 1000 ? 0 : 1;
}
