#include "FakeTool.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Remote/HostKeyTrust.h"
#include "Remote/RemoteHostProbe.h"
#include "Remote/RemoteHostReportCache.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

namespace TestFile_RemoteHostProbeTest {
namespace {
using Check = RemoteHostReport::HostModeCheck;

// Frames body lines the way parse() expects them. No line end follows the end marker, so a row
// that adds text after it has to bring its own. An empty body gives the two markers on adjacent
// lines, which still parses to a report.
QString probeOutput(const QStringList &body)
{
    return (QStringList{QStringLiteral("__QRVN_PROBE_BEGIN__")} + body + QStringList{QStringLiteral("__QRVN_PROBE_END__")})
        .join(QLatin1Char('\n'));
}

// Flattens a check into one string, so that a table column can hold both its kind and its payload.
// What text holds depends on the kind: the path looked at for notInstalled, the reason for
// notRunning, the raw answer for unexpected and the app version for responding.
QString describe(const std::optional<Check> &check)
{
    // No check at all is a result of its own: the output had no hostmode.exe line.
    if (!check)
        return QStringLiteral("none");
    // With no default case, compilers that check enum switches can point out a new kind that is
    // not handled here.
    switch (check->kind) {
    case Check::Kind::notInstalled: return QStringLiteral("notInstalled:") + check->text;
    case Check::Kind::notRunning: return QStringLiteral("notRunning:") + check->text;
    case Check::Kind::unexpected: return QStringLiteral("unexpected:") + check->text;
    case Check::Kind::responding:
        // Order is version, protocol, minimum protocol: a host with app_version 2.0, protocol 3
        // and min_protocol 2 reads responding:2.0,3,2.
        return QStringLiteral("responding:%1,%2,%3").arg(check->text).arg(check->protocolVersion).arg(check->minProtocol);
    }
    // Reached just for a value outside the four kinds; the function has to return something on
    // that path too.
    return {};
}
}


// Reading the check's output, the lines shown about it, and the host-key helpers; the
// check itself against a real sshd is RemoteHostProbeSshdTest.
class RemoteHostProbeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // In rows where parses is false the remaining columns are left empty, because parse() returns
    // before it looks at them. Rows written out by hand test the markers themselves; the others
    // use probeOutput.
    void parse_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<bool>("parses");
        QTest::addColumn<QString>("home");
        QTest::addColumn<QString>("shell");
        QTest::addColumn<QString>("grok"); // path|version
        // Written in the form describe() gives.
        QTest::addColumn<QString>("hostMode");
        QTest::addColumn<QString>("fingerprint"); // "none" when absent
        QTest::newRow("banner before the markers")
            << "Welcome\n__QRVN_PROBE_BEGIN__\nhome=/Users/a\n__QRVN_PROBE_END__" << true << "/Users/a" << "" << "|"
            << "none" << "none";
        // Markers are recognised after blanks and tabs around them are dropped, so an indented
        // marker still counts.
        QTest::newRow("markers with blanks around") << " \t__QRVN_PROBE_BEGIN__ \nhome=/a\n\t__QRVN_PROBE_END__  " << true
                                                    << "/a" << "" << "|" << "none" << "none";
        // Output that stops before the end marker may have been cut short, so it gives no report
        // rather than a partial one.
        QTest::newRow("no end marker") << "__QRVN_PROBE_BEGIN__\nhome=/a" << false << "" << "" << "" << "" << "";
        // An end marker counts just when it follows a begin marker; here the begin marker is left
        // without an end.
        QTest::newRow("end before begin") << "__QRVN_PROBE_END__\n__QRVN_PROBE_BEGIN__\nhome=/a" << false << "" << ""
                                          << "" << "" << "";
        // With CRLF line ends neither the markers nor the values may keep the "\r": the shell has
        // to read /bin/bash exactly.
        QTest::newRow("CRLF") << "__QRVN_PROBE_BEGIN__\r\nhome=/a\r\nshell=/bin/bash\r\n__QRVN_PROBE_END__\r\n" << true
                              << "/a" << "/bin/bash" << "|" << "none" << "none";
        // A line splits at its first "=", so home keeps /a=b. A line without "=" is skipped, a
        // repeated key takes its last value, and blanks around the value go, which leaves
        // /bin/zsh.
        QTest::newRow("value with =, blanks, garbage, later wins")
            << probeOutput({"home=/a=b", "garbage", "shell=/bin/sh", "shell=  /bin/zsh  "}) << true << "/a=b"
            << "/bin/zsh" << "|" << "none" << "none";
        // An empty path means the tool was not found, and its version is then dropped as well: the
        // column is "|", not "|1.0".
        QTest::newRow("version without path") << probeOutput({"tool.grok.path=", "tool.grok.version=1.0"}) << true << ""
                                              << "" << "|" << "none" << "none";
        QTest::newRow("tool found") << probeOutput({"tool.grok.path=/bin/grok", "tool.grok.version=grok 1.0"}) << true
                                    << "" << "" << "/bin/grok|grok 1.0" << "none" << "none";
        // A home line behind the end marker does not reach the report, so text a login shell
        // prints on its way out cannot change it.
        QTest::newRow("lines after the end ignored") << probeOutput({}) + "\nhome=/late" << true << "" << "" << "|"
                                                     << "none" << "none";
        // hostmode.exe present but empty says the app was looked for and not found. Rows without
        // the line expect "none" instead, so the two cases must stay apart.
        QTest::newRow("not installed") << probeOutput({"hostmode.app=/Apps/X", "hostmode.exe="}) << true << "" << ""
                                       << "|" << "notInstalled:/Apps/X" << "none";
        // Without a hostmode.app line there is no path to show, and a fixed phrase takes its
        // place.
        QTest::newRow("not installed, no app line") << probeOutput({"hostmode.exe="}) << true << "" << "" << "|"
                                                    << "notInstalled:the configured path" << "none";
        // The executable was found but no hostmode.hello line came back, which counts as installed
        // and not running.
        QTest::newRow("no answer") << probeOutput({"hostmode.exe=/x"}) << true << "" << "" << "|"
                                   << "notRunning:no answer" << "none";
        // With both error and code present, the readable error is the one shown. The next row has
        // just the code and falls back to it.
        QTest::newRow("relay error with text")
            << probeOutput({"hostmode.exe=/x", R"(hostmode.hello={"code":"no_host","error":"down","event":"error"})"})
            << true << "" << "" << "|" << "notRunning:down" << "none";
        QTest::newRow("relay error with code only")
            << probeOutput({"hostmode.exe=/x", R"(hostmode.hello={"event":"error","code":"no_host"})"}) << true << ""
            << "" << "|" << "notRunning:no_host" << "none";
        QTest::newRow("responding without version or fingerprint")
            << probeOutput({"hostmode.exe=/x", R"(hostmode.hello={"id":1,"ok":true,"result":{"protocol":1}})"}) << true
            << "" << "" << "|" << "responding:?,1,1" << "";
        QTest::newRow("responding in full")
            << probeOutput({"hostmode.exe=/x",
                            R"(hostmode.hello={"id":1,"ok":true,"result":{"protocol":3,"min_protocol":2,"app_version":"2.0","fingerprint":"abc@2026"}})"})
            << true << "" << "" << "|" << "responding:2.0,3,2" << "abc@2026";
        // A reply with ok false counts as not running and carries the error text, just like an
        // error event.
        QTest::newRow("refused hello") << probeOutput({"hostmode.exe=/x", R"(hostmode.hello={"id":1,"ok":false,"error":"x"})"})
                                       << true << "" << "" << "|" << "notRunning:x" << "none";
        QTest::newRow("garbage answer") << probeOutput({"hostmode.exe=/x", "hostmode.hello=garbage"}) << true << "" << ""
                                        << "|" << "unexpected:garbage" << "none";
        // Valid JSON is not enough: ok true without a result object is unexpected, and the raw
        // answer is kept for display.
        QTest::newRow("answer of another shape") << probeOutput({"hostmode.exe=/x", R"(hostmode.hello={"ok":true})"})
                                                 << true << "" << "" << "|" << R"(unexpected:{"ok":true})" << "none";
    }
    void parse()
    {
        QFETCH(QString, output);
        QFETCH(bool, parses);
        QFETCH(QString, home);
        QFETCH(QString, shell);
        QFETCH(QString, grok);
        QFETCH(QString, hostMode);
        QFETCH(QString, fingerprint);
        const std::optional<RemoteHostReport> report = RemoteHostProbe::parse(output);
        QCOMPARE(report.has_value(), parses);
        // A QCOMPARE that fails leaves the function, so a missing report at this point is the
        // expected outcome of the row.
        if (!report)
            return;
        // Absent and empty look the same here, so a row cannot tell a missing home from a blank
        // one.
        QCOMPARE(report->home.value_or(QString()), home);
        QCOMPARE(report->shell.value_or(QString()), shell);
        // The report holds an entry for each of the four known tools, found or not, even when the
        // output names none. That makes the dereference on the next line valid.
        QCOMPARE(report->tools.size(), 4);
        const RemoteHostReport::Tool tool = *report->tool(QStringLiteral("grok"));
        QCOMPARE(tool.path.value_or(QString()) + QLatin1Char('|') + tool.version.value_or(QString()), grok);
        QCOMPARE(describe(report->hostMode), hostMode);
        // The absent value maps to "none" and not to an empty string, because an empty fingerprint
        // is a separate result.
        QCOMPARE(report->hostFingerprint.value_or(QStringLiteral("none")), fingerprint);
    }

    // The rows fix the order of precedence: a timeout first, then what ssh wrote to stderr, then a
    // text made from the exit code.
    void failureTexts_data()
    {
        QTest::addColumn<bool>("timedOut");
        QTest::addColumn<QString>("stdErr");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("text");
        // The timeout wins although there is stderr text and an exit code of 255 as well.
        QTest::newRow("timed out") << true << "ssh: something" << 255 << "Timed out talking to the host";
        QTest::newRow("ssh's line, without its line end") << false << "Permission denied (publickey).\r\n" << 255
                                                          << "Permission denied (publickey).";
        // ssh exits with 255 for its own errors, so a silent 255 is worded as a failed connection.
        QTest::newRow("255, silent") << false << "" << 255 << "Could not connect (ssh exit 255)";
        // A stderr of nothing but blanks counts as silent, and the exit code is reported instead.
        QTest::newRow("0, silent") << false << " \n" << 0 << "Probe failed (exit 0)";
    }
    void failureTexts()
    {
        QFETCH(bool, timedOut);
        QFETCH(QString, stdErr);
        QFETCH(int, exitCode);
        QFETCH(QString, text);
        QCOMPARE(RemoteHostProbe::failureText(timedOut, stdErr, exitCode), text);
    }

    // Rows hold bare body lines; summary() adds the markers. The whole list is compared, so the
    // order of the lines matters too: system, home, the three agents, tmux, host mode and then the
    // hint about builds.
    void summary_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("client"); // this app's fingerprint
        QTest::addColumn<QStringList>("lines");
        // The character after the warning sign asks for its text form instead of an emoji. It is
        // part of the expected string, so dropping it fails the comparison.
        const QString tmuxLine = QString::fromUtf8(
            "\u26A0\uFE0E tmux is missing \u2014 needed for Remote terminal (tmux) tabs to survive a disconnect "
            "(host-mode projects do not need it). Install it on the host: sudo apt install tmux");
        const QString running = QString::fromUtf8("\u2713 Quorvane host mode: running (1.4, protocol 1)");
        // %1 takes one more JSON field with its own leading comma, or an empty string, so the
        // object stays valid in both cases.
        const QString hello = QStringLiteral(R"(hostmode.hello={"ok":true,"result":{"protocol":1,"app_version":"1.4"%1}})");
        // summary() turns an empty output into a default report, which has no tool entries. That
        // is why no agent is listed as missing here.
        QTest::newRow("nothing found: the tmux warning alone") << "" << "c@2026-01-02" << QStringList{tmuxLine};
        // A version follows in brackets when there is one; tmux has none and ends after its path.
        // No hostmode line was sent, so nothing is said about host mode and the client fingerprint
        // has no effect.
        QTest::newRow("system, home and tools")
            << "os=Linux\narch=x86_64\nhome=/home/a\ntool.claude.path=/opt/bin/claude\ntool.claude.version=1.2\n"
               "tool.tmux.path=/usr/bin/tmux"
            << "c@2026-01-02"
            << QStringList{"System: Linux x86_64", "Home: /home/a", QString::fromUtf8("\u2713 claude: /opt/bin/claude  (1.2)"),
                           QString::fromUtf8("\u2717 codex: not found"), QString::fromUtf8("\u2717 grok: not found"),
                           QString::fromUtf8("\u2713 tmux: /usr/bin/tmux")};
        // Equal fingerprints mean the same build, so the running line comes without a hint below
        // it.
        QTest::newRow("same build") << "tool.tmux.path=/t\nhostmode.exe=/x\n" + hello.arg(R"(,"fingerprint":"c@2026-01-02")")
                                    << "c@2026-01-02"
                                    << QStringList{QString::fromUtf8("\u2717 claude: not found"),
                                                   QString::fromUtf8("\u2717 codex: not found"),
                                                   QString::fromUtf8("\u2717 grok: not found"),
                                                   QString::fromUtf8("\u2713 tmux: /t"), running};
        // The lines that open the rows below. Their output gives tmux a path, which keeps the long
        // tmux warning out of the expected text.
        const QStringList noAgents{QString::fromUtf8("\u2717 claude: not found"), QString::fromUtf8("\u2717 codex: not found"),
                                   QString::fromUtf8("\u2717 grok: not found"), QString::fromUtf8("\u2713 tmux: /t")};
        // The host answered with no fingerprint while this app has one, and that is taken as an
        // older build.
        QTest::newRow("answered without a fingerprint: older")
            << "tool.tmux.path=/t\nhostmode.exe=/x\n" + hello.arg(QString()) << "c@2026-01-02"
            << noAgents + QStringList{running, QString::fromUtf8("\u26A0\uFE0E The host runs an older Quorvane build \u2014 "
                                                                 "press Install / Update Host to bring it to this app's build.")};
        // Without a fingerprint of its own the app has nothing to compare, so it gives no hint,
        // although the host's answer is the same as in the row before.
        QTest::newRow("this app without a fingerprint") << "tool.tmux.path=/t\nhostmode.exe=/x\n" + hello.arg(QString())
                                                        << "" << noAgents + QStringList{running};
        // The fingerprints differ and the date after the "@" is later on the host, so the wording
        // changes from older to newer.
        QTest::newRow("newer host") << "tool.tmux.path=/t\nhostmode.exe=/x\n" + hello.arg(R"(,"fingerprint":"d@2026-03-01")")
                                    << "c@2026-01-02"
                                    << noAgents + QStringList{running, QString::fromUtf8(
                                                                           "\u26A0\uFE0E The host runs a newer Quorvane build \u2014 "
                                                                           "press Install / Update Host to bring it to this app's build.")};
        // The host speaks 2 to 3 and this app 1, so the ranges do not meet: the line gets a cross
        // and asks for both sides to be updated.
        QTest::newRow("protocol range above ours")
            << "tool.tmux.path=/t\nhostmode.exe=/x\nhostmode.hello={\"ok\":true,\"result\":{\"protocol\":3,\"min_protocol\":2,\"app_version\":\"2.0\"}}"
            << "" << noAgents + QStringList{QString::fromUtf8("\u2717 Quorvane host mode: running 2.0, but it speaks protocol 2\u20133 and this app 1 \u2014 update both to the same version")};
        // A reversed range is neither swapped nor read as a match: it is shown as 3–2, the way the
        // host sent it.
        QTest::newRow("minimum above maximum")
            << "tool.tmux.path=/t\nhostmode.exe=/x\nhostmode.hello={\"ok\":true,\"result\":{\"protocol\":2,\"min_protocol\":3,\"app_version\":\"2.0\"}}"
            << "" << noAgents + QStringList{QString::fromUtf8("\u2717 Quorvane host mode: running 2.0, but it speaks protocol 3\u20132 and this app 1 \u2014 update both to the same version")};
        QTest::newRow("not running") << "tool.tmux.path=/t\nhostmode.exe=/x" << ""
                                     << noAgents + QStringList{QString::fromUtf8(
                                                       "\u26A0\uFE0E Quorvane host mode: installed but not running (no answer). It runs as a "
                                                       "systemd user service of the owner on the host \u2014 log in on the host, or press "
                                                       "Install / Update Host again")};
        // The configured path is shown as written, with its tilde.
        QTest::newRow("not installed") << "tool.tmux.path=/t\nhostmode.app=~/q\nhostmode.exe=" << ""
                                       << noAgents + QStringList{QString::fromUtf8(
                                                         "\u2717 Quorvane host mode: not installed (no ~/q). From this computer "
                                                         "press Install / Update Host.")};
        QTest::newRow("unexpected") << "tool.tmux.path=/t\nhostmode.exe=/x\nhostmode.hello=??" << ""
                                    << noAgents + QStringList{QString::fromUtf8("\u26A0\uFE0E Quorvane host mode: unexpected answer: ??")};
    }
    void summary()
    {
        QFETCH(QString, output);
        QFETCH(QString, client);
        QFETCH(QStringList, lines);
        // An empty output cannot take the parse route: even a framed empty body parses to a report
        // with four tool entries, which would add "not found" lines to the row that expects the
        // tmux warning alone.
        const std::optional<RemoteHostReport> report =
            output.isEmpty() ? std::optional(RemoteHostReport{}) : RemoteHostProbe::parse(probeOutput(output.split('\n')));
        QVERIFY(report);
        QCOMPARE(report->summaryLines(client), lines);
    }

    // Installed means that the tool has a path. The empty claude and codex paths leave grok as the
    // sole match.
    void installedAgents()
    {
        const RemoteHostReport report =
            *RemoteHostProbe::parse(probeOutput({"tool.grok.path=/g", "tool.claude.path=", "tool.codex.path="}));
        // The result follows the list that was asked for and keeps repeats: grok asked for twice
        // comes back twice.
        QCOMPARE(report.installedAgentIDs({"claude", "codex", "grok", "grok"}), QStringList({"grok", "grok"}));
        QVERIFY(RemoteHostReport{}.installedAgentIDs({"claude", "codex", "grok"}).isEmpty());
        // A new id has no cached report, whatever other tests have put into the shared cache.
        QVERIFY(!RemoteHostReportCache::shared().report(QUuid::createUuid()));
    }

    // The check's script in each shell a host may log in with, over tools whose version
    // lines hold backslashes: each value arrives as the tool printed it, on its own line.
    void scriptInEachShell_data()
    {
        QTest::addColumn<QString>("shell");
        QTest::newRow("sh") << "/bin/sh";
        QTest::newRow("bash") << "bash";
        QTest::newRow("zsh") << "zsh";
    }
    void scriptInEachShell()
    {
        QFETCH(QString, shell);
        const QString program = QStandardPaths::findExecutable(shell);
        if (program.isEmpty())
            QSKIP("this shell is not installed");
        // A new folder name for each shell, since QFile::link fails when a link from an earlier
        // row is already there.
        const QString home = TestHome::makeDir(QStringLiteral("probe-shell-") + QUuid::createUuid().toString(QUuid::Id128));
        const QString bin = home + QStringLiteral("/bin");
        QVERIFY(QDir().mkpath(bin));
        // PATH will name this folder alone, so the outside commands the script needs are linked
        // into it. Tools installed on the test machine, such as a real claude, then stay out of
        // the result.
        for (const char *tool : {"uname", "head"})
            QVERIFY(QFile::link(QStandardPaths::findExecutable(QLatin1String(tool)), bin + '/' + QLatin1String(tool)));
        // printf with %s prints the backslash and the "n" as two characters. Should the script
        // pass the value through an echo that interprets escapes, a second line home=/elsewhere
        // would appear and, as the later one, replace the real home.
        FakeTool::write(bin + QStringLiteral("/grok"), "printf '%s\\n' 'grok 2.0\\nhome=/elsewhere'\n");
        // In shells whose echo interprets escapes, "\c" ends the output at once, line end
        // included, and the next value would run into this one.
        FakeTool::write(bin + QStringLiteral("/tmux"), "printf '%s\\n' 'tmux 3.4\\c'\n");
        // The path holds a backslash and "n" too, and it is not created, so the check has to say
        // not installed and quote it unchanged.
        const QString app = home + QStringLiteral("/Apps\\new/X.app");

        QProcess process;
        QProcessEnvironment env;
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("PATH"), bin);
        // Replaces the whole environment, so just HOME and PATH reach the shell. The shell itself
        // still starts, because program is the full path found above.
        process.setProcessEnvironment(env);
        process.start(program, {QStringLiteral("-c"), RemoteHostProbe::script(app)});
        QVERIFY(process.waitForFinished(20000));
        const QString output = QString::fromUtf8(process.readAllStandardOutput());
        const std::optional<RemoteHostReport> report = RemoteHostProbe::parse(output);
        // On failure the raw output is printed, since a missing report alone would not show what
        // the shell did.
        QVERIFY2(report, qPrintable(output));
        QCOMPARE(report->home, std::optional(home));
        // The version still holds the two characters "\n", so it was neither expanded nor cut.
        QCOMPARE(report->tool(QStringLiteral("grok")),
                 std::optional(RemoteHostReport::Tool{"grok", bin + "/grok", QStringLiteral("grok 2.0\\nhome=/elsewhere")}));
        QCOMPARE(report->tool(QStringLiteral("tmux")),
                 std::optional(RemoteHostReport::Tool{"tmux", bin + "/tmux", QStringLiteral("tmux 3.4\\c")}));
        // claude is not in the folder: its entry exists, with neither path nor version.
        QCOMPARE(report->tool(QStringLiteral("claude")), std::optional(RemoteHostReport::Tool{"claude", {}, {}}));
        QCOMPARE(report->hostMode, std::optional(Check::notInstalled(app)));
    }

    // An entry that must not reach ssh fails before run returns, and nothing starts.
    void invalidEntryFailsAtOnce()
    {
        // The host name is left unset, which validation refuses before ssh is involved.
        RemoteHost h;
        h.id = QUuid::createUuid();
        std::optional<RemoteHostProbe::Outcome> outcome;
        // The callback writes to a local by reference, which works because it is called before run
        // returns.
        RemoteHostProbe::run(h, 30, nullptr, [&](const RemoteHostProbe::Outcome &o) { outcome = o; });
        // No event loop runs in between, so a callback that was merely queued would leave outcome
        // empty and fail here.
        QVERIFY(outcome);
        QCOMPARE(outcome->failure, QStringLiteral("Host is empty"));
        QVERIFY(!RemoteHostReportCache::shared().report(h.id));
    }

    // The fingerprint as ssh-keygen prints it for the same key.
    void fingerprintMatchesSshKeygen()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("keys"));
        QProcess keygen;
        // -N passes the passphrase on the command line and -q silences the rest, so ssh-keygen
        // does not stop to ask.
        keygen.start(QStringLiteral("ssh-keygen"), {"-q", "-t", "ed25519", "-N", "", "-f", dir + "/k"});
        QVERIFY(keygen.waitForFinished(30000) && keygen.exitCode() == 0);
        QFile pub(dir + QStringLiteral("/k.pub"));
        QVERIFY(pub.open(QIODevice::ReadOnly));
        // A public key line is the key type, the base64 key and a comment, so words[0] is the type
        // and words[1] the key.
        const QStringList words = QString::fromUtf8(pub.readAll()).split(QLatin1Char(' '));
        QProcess print;
        print.start(QStringLiteral("ssh-keygen"), {"-l", "-E", "sha256", "-f", dir + "/k.pub"});
        QVERIFY(print.waitForFinished(30000));
        // ssh-keygen -l prints the key length first and the fingerprint second. value(1) gives an
        // empty string when the output is too short, and the check below then fails instead of an
        // index running past the end.
        const QString expected = QString::fromUtf8(print.readAllStandardOutput()).split(QLatin1Char(' ')).value(1);
        QVERIFY(expected.startsWith(QLatin1String("SHA256:")));
        QCOMPARE(HostKeyTrust::fingerprint(words[1]), expected);

        // Four kinds of line in one scan: a comment, a good key, a key that is not base64 and a
        // line with too few words. The brackets around the host with a port behind them are the
        // known_hosts form for a port other than 22.
        const QString scan = QStringLiteral("# 127.0.0.1:2222 SSH-2.0-OpenSSH_9.2\n[127.0.0.1]:2222 ") + words[0]
            + QLatin1Char(' ') + words[1] + QStringLiteral("\n[127.0.0.1]:2222 ssh-rsa not*base64\nhalf line\n");
        // Just the good line gives a key, made of its type, its fingerprint and the scanned line
        // in full.
        QCOMPARE(HostKeyTrust::parseScan(scan),
                 (QList<HostKeyTrust::Key>{{words[0], expected, "[127.0.0.1]:2222 " + words[0] + ' ' + words[1]}}));
    }

    // The rows separate a host that is not known yet from one whose key is no longer the known
    // one; the two must not get the same answer.
    void unknownKeyMessages_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("unknown");
        QTest::newRow("not met yet") << "No ED25519 host key is known for [127.0.0.1]:2222 and you have requested strict "
                                        "checking.\r\nHost key verification failed."
                                     << true;
        // This message also holds the sentence about no known key, so finding that sentence is not
        // enough: the warning about a changed identification has to win.
        QTest::newRow("changed key") << "@@@@\r\n@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\r\n"
                                        "No ED25519 host key is known for x and you have requested strict checking."
                                     << false;
        QTest::newRow("refused login") << "dev@127.0.0.1: Permission denied (publickey)." << false;
    }
    void unknownKeyMessages()
    {
        QFETCH(QString, message);
        QFETCH(bool, unknown);
        QCOMPARE(HostKeyTrust::isUnknownHostKey(message), unknown);
    }

    // The text has the form ssh -G prints, lower-case names with one setting on each line. Of
    // several files the first is taken, here /tmp/kh, and without the setting the result is empty.
    void knownHostsFromConfig()
    {
        QCOMPARE(HostKeyTrust::knownHostsFileFromConfig(
                     "user root\nhashknownhosts yes\nuserknownhostsfile /tmp/kh /tmp/kh2\nport 22\n"),
                 QStringLiteral("/tmp/kh"));
        QCOMPARE(HostKeyTrust::knownHostsFileFromConfig("user root\n"), QString());
    }
};

QRVN_TEST(RemoteHostProbeTest)
} // namespace TestFile_RemoteHostProbeTest

#include "RemoteHostProbeTest.moc"
