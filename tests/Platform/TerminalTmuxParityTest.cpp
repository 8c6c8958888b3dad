#include "Platform/TerminalEngine.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

namespace {
QString screenText(const TerminalEngine &engine)
{
    QStringList rows;
    for (int r = 0; r < engine.rows(); ++r)
        rows << engine.rowText(r);
    while (!rows.isEmpty() && rows.last().isEmpty())
        rows.removeLast();
    return rows.join(QLatin1Char('\n'));
}

// One tmux server of our own (its own socket in the test folder), so the user's
// sessions are never touched.
class Tmux
{
public:
    explicit Tmux(const QString &dir)
        : m_socket(dir + QStringLiteral("/tmux.sock"))
    {
    }
    ~Tmux() { run({QStringLiteral("kill-server")}); }

    QByteArray run(const QStringList &args, int *exitCode = nullptr) const
    {
        QProcess p;
        p.start(QStringLiteral("tmux"), QStringList{QStringLiteral("-S"), m_socket, QStringLiteral("-f"),
                                                    QStringLiteral("/dev/null")} + args);
        p.waitForFinished(30000);
        if (exitCode)
            *exitCode = p.exitCode();
        return p.readAllStandardOutput();
    }
    QString socket() const { return m_socket; }

private:
    QString m_socket;
};
}

// The same bytes shown by our engine and by tmux give the same screen text.
class TerminalTmuxParityTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("tmux")).isEmpty())
            QSKIP("tmux is not installed");
    }

    void sameScreenAsTmux_data()
    {
        QTest::addColumn<QString>("generator");
        QTest::addColumn<int>("resizeColumns");
        QTest::addColumn<int>("resizeRows");
        QTest::newRow("lines without CR") << "printf 'hello\\nworld\\n'" << 0 << 0;
        QTest::newRow("colours and a long wrapped line")
            << "printf '\\033[31;1mred\\033[0m \\033[48;5;33mbg\\033[0m\\r\\n'; i=0; while [ $i -lt 9 ]; do printf 'abcdefghijk'; i=$((i+1)); done"
            << 0 << 0;
        QTest::newRow("wide characters at the edge")
            << "printf 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\344\\270\\226b\\r\\n\\344\\270\\226\\344\\270\\226|'" << 0 << 0;
        QTest::newRow("tput moves and erases")
            << "tput clear; tput cup 3 5; printf A; tput cup 0 0; printf BCDEF; tput cup 0 2; tput el; tput cup 6 0; printf xyz; tput cub1; tput dch1; tput cup 8 3; printf '12345'; tput cup 8 1; tput ich 3"
            << 0 << 0;
        QTest::newRow("scroll region")
            << "tput clear; tput cup 9 0; printf bottom; tput csr 2 5; tput cup 5 0; i=1; while [ $i -le 10 ]; do printf \"line$i\\r\\n\"; i=$((i+1)); done; tput csr 0 9; tput cup 0 0; printf top"
            << 0 << 0;
        QTest::newRow("insert and delete lines")
            << "i=1; while [ $i -le 9 ]; do printf \"row$i\\r\\n\"; i=$((i+1)); done; tput cup 2 0; tput il 2; tput cup 6 0; tput dl 1"
            << 0 << 0;
        QTest::newRow("many lines scroll") << "seq 1 200 | while read n; do printf \"$n\\r\\n\"; done" << 0 << 0;
        QTest::newRow("alternate screen")
            << "printf 'normal\\r\\n'; tput smcup; tput cup 4 4; printf alt" << 0 << 0;
        QTest::newRow("tabs and backspace") << "printf 'a\\tb\\tc\\bX\\r\\n\\t\\t\\tz'" << 0 << 0;
        QTest::newRow("erase in display") << "seq 1 9 | while read n; do printf \"$n$n$n\\r\\n\"; done; tput cup 4 1; printf '\\033[J'; tput cup 1 1; printf '\\033[1J'"
                                          << 0 << 0;
        QTest::newRow("shrink keeps the cursor line")
            << "seq 1 30 | while read n; do printf \"n$n\\r\\n\"; done; printf prompt" << 30 << 5;
        QTest::newRow("grow brings history back")
            << "seq 1 30 | while read n; do printf \"n$n\\r\\n\"; done; printf prompt" << 40 << 16;
    }
    void sameScreenAsTmux()
    {
        QFETCH(QString, generator);
        QFETCH(int, resizeColumns);
        QFETCH(int, resizeRows);
        const QString dir = TestHome::makeDir(QStringLiteral("tmux"));
        const QString streamPath = dir + QStringLiteral("/stream");

        QProcess gen;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TERM"), QStringLiteral("xterm-256color"));
        gen.setProcessEnvironment(env);
        gen.setStandardOutputFile(streamPath);
        gen.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), generator});
        QVERIFY(gen.waitForFinished(30000));
        QFile streamFile(streamPath);
        QVERIFY(streamFile.open(QIODevice::ReadOnly));
        const QByteArray stream = streamFile.readAll();
        QVERIFY(!stream.isEmpty());

        Tmux tmux(dir);
        // -opost: tmux gets the bytes exactly as our engine does (no LF -> CR LF).
        const QString script = QStringLiteral("stty -opost; cat '%1'; tmux -S '%2' wait-for -S shown; exec sleep 1000")
                                   .arg(streamPath, tmux.socket());
        int code = -1;
        tmux.run({QStringLiteral("new-session"), QStringLiteral("-d"), QStringLiteral("-x"), QStringLiteral("40"),
                  QStringLiteral("-y"), QStringLiteral("10"), QStringLiteral("/bin/sh -c \"") + script + QStringLiteral("\"")},
                 &code);
        QCOMPARE(code, 0);
        tmux.run({QStringLiteral("set"), QStringLiteral("-g"), QStringLiteral("status"), QStringLiteral("off")});
        tmux.run({QStringLiteral("wait-for"), QStringLiteral("shown")}, &code);
        QCOMPARE(code, 0);

        TerminalEngine engine(40, 10);
        // Fed in small pieces, as a pty delivers them.
        for (qsizetype at = 0; at < stream.size(); at += 7)
            engine.feed(stream.mid(at, 7));
        if (resizeColumns > 0) {
            tmux.run({QStringLiteral("resize-window"), QStringLiteral("-x"), QString::number(resizeColumns),
                      QStringLiteral("-y"), QString::number(resizeRows)});
            engine.resize(resizeColumns, resizeRows);
        }

        QString tmuxText = QString::fromUtf8(tmux.run({QStringLiteral("capture-pane"), QStringLiteral("-p")}));
        QStringList tmuxRows = tmuxText.split(QLatin1Char('\n'));
        while (!tmuxRows.isEmpty() && tmuxRows.last().isEmpty())
            tmuxRows.removeLast();
        QCOMPARE(screenText(engine), tmuxRows.join(QLatin1Char('\n')));
    }
};

QRVN_TEST(TerminalTmuxParityTest)
#include "TerminalTmuxParityTest.moc"
