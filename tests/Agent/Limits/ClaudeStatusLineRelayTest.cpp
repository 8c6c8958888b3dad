/*
 * Runs the installed status line relay as a real process and checks its two jobs: storing the
 * payload from standard input as one document per session, and handing it to the command named in
 * the user's settings.json. initTestCase installs the script that the relay runs share, and
 * runRelay starts it with a complete environment of the test's choosing. The user command rows go
 * through dash and bash in POSIX mode, with jq where it is installed and without it. The final
 * cases cover installation: file modes, leaving a good script untouched and preparing the status
 * folder.
 */
#include "Agent/Limits/ClaudeStatusLine.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <sys/stat.h>

namespace TestFile_ClaudeStatusLineRelayTest {
namespace {
// Has no newline at its end; the cases append what they need to check how trailing newlines are
// treated.
const QByteArray kPayload = R"({"session_id":"s","rate_limits":{"five_hour":{"used_percentage":5}}})";

bool writeFile(const QString &path, const QByteArray &data, int mode = 0600)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
        return false;
    file.close();
    // chmod after closing sets the exact mode, which the umask would otherwise reduce. Closing
    // first also makes sure the content is written out before the path is used.
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

// The marker text keeps a missing file apart from an empty one, which the concurrent case needs
// before the first document appears.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Keeps the permission bits together with setuid, setgid and sticky, and drops the file type. A
// failed stat gives -1, which equals no real mode.
int modeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// A PATH folder with the tools the relay needs, without jq.
QString pathWithoutJq()
{
    // Built on the first call and then shared. PATH holds nothing but these links, so a lookup of
    // jq fails even on a machine that has it. A tool that is not found is simply left out.
    static const QString dir = [] {
        const QString bin = TestHome::makeDir("relay-nojq-bin");
        for (const char *tool : {"cat", "mkdir", "mv", "rm", "sh", "awk", "wc", "printf"}) {
            const QString found = QStandardPaths::findExecutable(QString::fromLatin1(tool));
            if (!found.isEmpty())
                QFile::link(found, bin + "/" + tool);
        }
        return bin;
    }();
    return dir;
}

struct RelayRun
{
    // The -1 stays when the relay did not start, did not finish in time or crashed, so a check for
    // 0 catches those cases too.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the installed relay once with the payload on its input.
RelayRun runRelay(const QStringList &shell, const QString &relay, const QByteArray &payload,
                  const QProcessEnvironment &env)
{
    QProcess process;
    // Replaces the inherited environment completely: a variable that a case does not set is unset
    // for the relay.
    process.setProcessEnvironment(env);
    process.start(shell.first(), shell.mid(1) + QStringList{relay});
    process.write(payload);
    // Gives the script the end of its input. Without it, a reader that waits for the end would
    // hang until the timeout.
    process.closeWriteChannel();
    RelayRun run;
    if (!process.waitForFinished(60000))
        return run;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

QList<std::pair<QString, QStringList>> shells()
{
    return {{"dash", {"/bin/dash"}}, {"bash --posix", {"/bin/bash", "--posix"}}};
}
}

class ClaudeStatusLineRelayTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // dash is required, while jq is optional: without it userCommand leaves out the jq half
        // and still runs the other.
        QVERIFY(QFile::exists("/bin/dash"));
        m_relay = TestHome::makeDir("relay-install") + "/quorvane-statusline-relay.sh";
        QVERIFY(ClaudeStatusLine::installRelay(m_relay));
        m_hasJq = !QStandardPaths::findExecutable("jq").isEmpty();
    }

    // The expected column is what the user's command prints. An empty value means that nothing may
    // be printed, because the settings name no command that can be run. The same rows go through
    // both ways of reading the JSON, so the two have to agree on each of them.
    void userCommand_data()
    {
        QTest::addColumn<QByteArray>("settings"); // empty: no file
        QTest::addColumn<QString>("configDir");   // unset | empty | set
        QTest::addColumn<QByteArray>("expected");
        const QByteArray cat = R"({"statusLine":{"type":"command","command":"cat"}})";
        QTest::newRow("no settings file") << QByteArray() << "unset" << QByteArray();
        QTest::newRow("command gets the payload") << cat << "unset" << kPayload + "\n";
        // Backslashes are halved at each stage: eight in this source are four in the JSON, two in
        // the command and one in the output, a\b. The format '%s|' is reused for each argument, so
        // every piece ends in a bar.
        QTest::newRow("escaped quotes and \\u00e9")
            << QByteArray("{\"statusLine\":{\"type\":\"command\",\"command\":"
                          "\"printf '%s|' \\\"caf\\u00e9\\\" \\\"a\\\\\\\\b\\\" \\\"\\/\\\"\"}}")
            << "unset" << QByteArray("café|a\\b|/|");
        // The escape stands for A, so the command that runs is "printf AAB".
        QTest::newRow("\\u0041 decoded")
            << QByteArray(R"({"statusLine":{"type":"command","command":"printf A\u0041B"}})") << "unset"
            << QByteArray("AAB");
        // No shell takes a NUL inside its command: neither a shortened command nor a
        // shell's warning about the dropped byte.
        QTest::newRow("\\u0000 chains nothing")
            << QByteArray(R"({"statusLine":{"type":"command","command":"printf A\u0000B; echo C"}})") << "unset"
            << QByteArray();
        // The NUL matters only inside the command. In a member that is not used it must not stop a
        // valid command from running.
        QTest::newRow("\\u0000 in another member is harmless")
            << QByteArray(R"({"x":"\u0000","statusLine":{"type":"command","command":"printf ok"}})") << "unset"
            << QByteArray("ok");
        QTest::newRow("statusLine a string") << QByteArray(R"({"statusLine":"cat"})") << "unset" << QByteArray();
        QTest::newRow("type not command") << QByteArray(R"({"statusLine":{"type":"static","command":"cat"}})") << "unset" << QByteArray();
        QTest::newRow("command not a string") << QByteArray(R"({"statusLine":{"type":"command","command":["cat"]}})") << "unset" << QByteArray();
        // A command that leads back to the relay could make it start itself over and over. The
        // name alone is enough to block the command, here even as an argument of the no-op ":";
        // "ran" in the output would show that it was run.
        QTest::newRow("the relay's own name is never run")
            << QByteArray("{\"statusLine\":{\"type\":\"command\","
                          "\"command\":\"echo ran; : /x/quorvane-statusline-relay.sh\"}}")
            << "unset" << QByteArray();
        // The missing closing brace is the point of this row.
        QTest::newRow("invalid JSON") << QByteArray("{\"statusLine\":{\"type\":\"command\",\"command\":\"cat\"}") << "unset" << QByteArray();
        // The second statusLine has no command, so nothing runs although the first one would have
        // been valid.
        QTest::newRow("later duplicate member wins")
            << QByteArray(R"({"statusLine":{"type":"command","command":"cat"},"statusLine":{"type":"command"}})")
            << "unset" << QByteArray();
        QTest::newRow("CLAUDE_CONFIG_DIR empty is unset") << cat << "empty" << kPayload + "\n";
        QTest::newRow("CLAUDE_CONFIG_DIR set") << cat << "set" << kPayload + "\n";
    }
    void userCommand()
    {
        QFETCH(QByteArray, settings);
        QFETCH(QString, configDir);
        QFETCH(QByteArray, expected);
        // The running number gives each row a fresh folder, so settings or documents of an earlier
        // row cannot make a later one pass.
        const QString base = TestHome::makeDir(QStringLiteral("relay-row-%1").arg(++m_row));
        const QString home = base + "/home";
        const QString config = base + "/config";
        QDir().mkpath(home + "/.claude");
        const QString settingsPath = (configDir == "set" ? config : home + "/.claude") + "/settings.json";
        if (!settings.isEmpty())
            QVERIFY(writeFile(settingsPath, settings));
        if (configDir == "set") // a decoy where HOME would lead
            QVERIFY(writeFile(home + "/.claude/settings.json", R"({"statusLine":{"type":"command","command":"echo wrong"}})"));

        for (const bool withJq : {true, false}) {
            if (withJq && !m_hasJq)
                continue;
            for (const auto &[name, shell] : shells()) {
                // The first four letters are "dash" or "bash", so the combinations write to
                // separate folders such as status-bash-awk. A document left by one cannot stand in
                // for one that another failed to write.
                const QString status = base + "/status-" + name.left(4) + (withJq ? "-jq" : "-awk");
                QProcessEnvironment env;
                env.insert("HOME", home);
                env.insert("PATH", withJq ? qEnvironmentVariable("PATH") : pathWithoutJq());
                env.insert("QRVN_STATUS_DIR", status);
                env.insert("QRVN_SESSION_ID", "0F0E0D0C-0000-4000-8000-000000000001");
                if (configDir == "set")
                    env.insert("CLAUDE_CONFIG_DIR", config);
                else if (configDir == "empty")
                    env.insert("CLAUDE_CONFIG_DIR", "");
                // Two newlines are sent after the payload, yet both the stored document and the
                // input of the user's command end in exactly one.
                const RelayRun run = runRelay(shell, m_relay, kPayload + "\n\n", env);
                const QString where = name + (withJq ? " with jq" : " without jq");
                QVERIFY2(run.exitCode == 0, qPrintable(where));
                QVERIFY2(run.out == expected, qPrintable(where + ": " + QString::fromUtf8(run.out)));
                // Silence on stderr is part of the contract in each row, also for invalid JSON and
                // for commands that are refused.
                QVERIFY2(run.err.isEmpty(), qPrintable(where + ": " + QString::fromUtf8(run.err)));
                QCOMPARE(readFile(status + "/0F0E0D0C-0000-4000-8000-000000000001.json"), kPayload + "\n");
            }
        }
    }

    // Three newlines count as an empty payload. The user's command still runs and gets a single
    // newline, so wc -c reports 1; trimmed() removes the padding some versions of wc add.
    void emptyPayloadWritesNothingButChains()
    {
        const QString base = TestHome::makeDir("relay-empty");
        QVERIFY(writeFile(base + "/home/.claude/settings.json", R"({"statusLine":{"type":"command","command":"wc -c"}})"));
        for (const auto &[name, shell] : shells()) {
            QProcessEnvironment env;
            env.insert("HOME", base + "/home");
            env.insert("PATH", pathWithoutJq());
            env.insert("QRVN_STATUS_DIR", base + "/status");
            env.insert("QRVN_SESSION_ID", "0F0E0D0C-0000-4000-8000-000000000002");
            const RelayRun run = runRelay(shell, m_relay, "\n\n\n", env);
            QCOMPARE(run.exitCode, 0);
            QCOMPARE(run.out.trimmed(), QByteArray("1"));
            // Hidden files are listed as well, so a leftover temporary file with a leading dot
            // would be noticed. A folder that was not created also lists as empty.
            QVERIFY(QDir(base + "/status").entryList(QDir::Files | QDir::Hidden).isEmpty());
        }
        // Without the session's variables, nothing is written either; still exit 0.
        QProcessEnvironment bare;
        bare.insert("PATH", pathWithoutJq());
        const RelayRun run = runRelay({"/bin/dash"}, m_relay, kPayload, bare);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err, QByteArray());
    }

    void unwritableStatusFolderIsSilent()
    {
        const QString base = TestHome::makeDir("relay-unwritable");
        QVERIFY(writeFile(base + "/blocker", "x")); // a file where the folder should be
        QProcessEnvironment env;
        env.insert("HOME", base);
        env.insert("PATH", pathWithoutJq());
        // Creating a folder below a regular file fails for every user, root included, which a
        // folder with restricted permissions would not ensure.
        env.insert("QRVN_STATUS_DIR", base + "/blocker/status");
        env.insert("QRVN_SESSION_ID", "0F0E0D0C-0000-4000-8000-000000000003");
        const RelayRun run = runRelay({"/bin/dash"}, m_relay, kPayload, env);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err, QByteArray());
        // This HOME has no settings file, so no user command runs and the output has to stay
        // empty.
        QCOMPARE(run.out, QByteArray());
    }

    void twentyRelaysAtOnceLeaveWholeDocuments()
    {
        const QString base = TestHome::makeDir("relay-twenty");
        const QString document = base + "/status/0F0E0D0C-0000-4000-8000-000000000004.json";
        QList<QByteArray> payloads;
        std::vector<std::unique_ptr<QProcess>> processes;
        for (int i = 0; i < 20; ++i) {
            // Each payload has its own number and padding letter, so a mixture of two would match
            // none of them. At 200000 bytes it is larger than a usual pipe buffer, which makes it
            // arrive in pieces and gives a partial write a chance to be seen.
            const QByteArray payload = "{\"n\":" + QByteArray::number(i) + ",\"pad\":\"" + QByteArray(200000, 'a' + i % 26) + "\"}";
            payloads << payload + "\n";
            // QProcess can be neither copied nor moved, so the vector holds pointers.
            auto process = std::make_unique<QProcess>();
            QProcessEnvironment env;
            env.insert("HOME", base);
            env.insert("PATH", pathWithoutJq());
            env.insert("QRVN_STATUS_DIR", base + "/status");
            env.insert("QRVN_SESSION_ID", "0F0E0D0C-0000-4000-8000-000000000004");
            process->setProcessEnvironment(env);
            // Odd numbers run under dash and even ones under bash, so both shells compete for the
            // same document.
            process->start(i % 2 ? "/bin/dash" : "/bin/bash", (i % 2 ? QStringList() : QStringList{"--posix"}) << m_relay);
            process->write(payload);
            process->closeWriteChannel();
            processes.push_back(std::move(process));
        }
        // Read the document while they run: never half of one.
        int reads = 0;
        auto running = [&] {
            for (const auto &p : processes) {
                if (p->state() != QProcess::NotRunning)
                    return true;
            }
            return false;
        };
        while (running()) {
            const QByteArray seen = readFile(document);
            // A missing document is fine until the first relay has put its own in place.
            if (seen != "<missing>") {
                ++reads;
                QVERIFY2(payloads.contains(seen), "a half-written status document was visible");
            }
            // QProcess feeds the remaining input to the relays and notices their exit through the
            // event loop. Without this call the payloads would not get through and running() would
            // stay true.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        for (const auto &p : processes) {
            QVERIFY(p->state() == QProcess::NotRunning || p->waitForFinished(60000));
            QCOMPARE(p->exitCode(), 0);
        }
        // Which relay finishes last is not fixed, so any complete payload is accepted.
        QVERIFY(payloads.contains(readFile(document)));
        // No temporary file is left behind.
        QCOMPARE(QDir(base + "/status").entryList(QDir::Files | QDir::Hidden),
                 QStringList{"0F0E0D0C-0000-4000-8000-000000000004.json"});
        Q_UNUSED(reads);
    }

    // Goes through three starting states: right content with mode 0755, where only the mode needs
    // repair; a file that is right in both, which must stay untouched; and old content with the
    // right mode, which must be replaced.
    void installRepairsModeAndKeepsAGoodFile()
    {
        const QString path = TestHome::makeDir("relay-modes") + "/quorvane-statusline-relay.sh";
        QVERIFY(writeFile(path, ClaudeStatusLine::relayScript(), 0755));
        QVERIFY(ClaudeStatusLine::installRelay(path));
        QCOMPARE(modeOf(path), 0700);
        QCOMPARE(readFile(path), ClaudeStatusLine::relayScript());

        struct stat before;
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &before), 0);
        QVERIFY(ClaudeStatusLine::installRelay(path));
        struct stat after;
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &after), 0);
        // A replacement by rename would change the inode and a rewrite in place the modification
        // time, so the two checks together cover both ways of touching the file.
        QCOMPARE(after.st_ino, before.st_ino); // untouched
        QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

        QVERIFY(writeFile(path, "#!/bin/sh\necho old\n", 0700));
        QVERIFY(ClaudeStatusLine::installRelay(path));
        QCOMPARE(readFile(path), ClaudeStatusLine::relayScript());
        QVERIFY(ClaudeStatusLine::relayScript().startsWith("#!/bin/sh\n"));
    }

    // A missing status folder is made private; one that exists (made by the owner, or by
    // a test before this one) keeps its mode.
    void prepareMakesThePrivateFolderAndRelay_data()
    {
        // Modes are passed as octal integers; -1 lies outside their range and means that the case
        // creates no folder beforehand.
        QTest::addColumn<int>("existing"); // -1: no folder
        QTest::addColumn<int>("expected");
        QTest::newRow("missing") << -1 << 0700;
        QTest::newRow("existing, 0755") << 0755 << 0755;
        QTest::newRow("existing, 0711") << 0711 << 0711;
    }
    void prepareMakesThePrivateFolderAndRelay()
    {
        QFETCH(int, existing);
        QFETCH(int, expected);
        // The path comes from the code under test and is shared with other tests, so the case
        // cannot use a folder of its own and has to move the existing one out of the way.
        const QString dir = ClaudeStatusLine::statusDirectory();
        const QByteArray path = QFile::encodeName(dir);
        // What was there stays as it was for the tests after this one.
        const QString aside = dir + QStringLiteral(".aside");
        // Removes what an interrupted run may have left behind; otherwise the rename below would
        // find its target taken.
        QDir(aside).removeRecursively();
        const bool had = QFileInfo(dir).isDir();
        const int hadMode = had ? modeOf(dir) : 0;
        if (had)
            QVERIFY(QDir().rename(dir, aside));
        // The guard runs on each way out, also when a failed check returns early. It removes the
        // case's folder first, because the old one can be renamed back only once the name is free,
        // and then sets the old mode again.
        auto restore = qScopeGuard([&] {
            QDir(dir).removeRecursively();
            if (had) {
                QDir().rename(aside, dir);
                ::chmod(path.constData(), mode_t(hadMode));
            }
        });
        if (existing >= 0) {
            QVERIFY(QDir().mkpath(dir));
            // mkpath creates the folder with a mode that depends on the umask, so the row's exact
            // mode is set separately.
            QCOMPARE(::chmod(path.constData(), mode_t(existing)), 0);
        }
        QVERIFY(ClaudeStatusLine::prepare());
        QCOMPARE(modeOf(dir), expected);
        // The relay gets 0700 in each row, whatever mode the folder around it has.
        QCOMPARE(modeOf(ClaudeStatusLine::relayPath()), 0700);
    }

private:
    QString m_relay;
    bool m_hasJq = false;
    int m_row = 0;
};

QRVN_TEST(ClaudeStatusLineRelayTest)
} // namespace TestFile_ClaudeStatusLineRelayTest

#include "ClaudeStatusLineRelayTest.moc"
