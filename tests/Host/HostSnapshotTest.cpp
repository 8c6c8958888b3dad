#include "HostWire.h"
#include "PrivateTmux.h"
#include "SnapshotCompare.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Agent/Providers/ShellProvider.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Host/HostBase64.h"
#include "Host/HostProject.h"
#include "Host/HostServer.h"
#include "Host/HostSnapshotEvent.h"
#include "Host/HostToken.h"
#include "Session.h"
#include "SessionManager.h"

#include <QFile>
#include <QtTest>

#include <functional>

namespace TestFile_HostSnapshotTest {
namespace {
QByteArray lines(int count, const char *prefix, int cols = 0)
{
    QByteArray out;
    for (int i = 1; i <= count; ++i) {
        QByteArray line = prefix + QByteArray::number(i);
        if (cols > 0)
            line = line.leftJustified(cols, '.');
        out += line + "\r\n";
    }
    return out;
}

QByteArray colouredLines(int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i) {
        out += "\x1b[38;2;" + QByteArray::number(i % 256) + ";" + QByteArray::number((i * 7) % 256) + ";9m"
               + "line " + QByteArray::number(i) + " \x1b[48;5;" + QByteArray::number(16 + i % 200) + "mtail\x1b[0m\r\n";
    }
    return out;
}

// Streams that exercise what a snapshot must carry, each cut in two: the host's terminal
// gets the first part, then both terminals the second.
struct Stream
{
    const char *name;
    int cols;
    int rows;
    QByteArray before;
    QByteArray after;
};

// What real Claude Code and Codex printed in a scripted turn at 120x40 (recorded from the
// output tap by AgentOutputSnapshotTest), cut before an escape near the middle.
Stream recorded(const char *name, const QString &file)
{
    QFile recording(QStringLiteral(QRVN_TEST_FIXTURES "/agent-output/") + file);
    const QByteArray bytes = recording.open(QIODevice::ReadOnly) ? recording.readAll() : QByteArray();
    const qsizetype cut = bytes.indexOf('\x1b', bytes.size() / 2);
    return {name, 120, 40, bytes.left(cut < 0 ? bytes.size() : cut), bytes.mid(cut < 0 ? bytes.size() : cut)};
}

QList<Stream> streams()
{
    const QByteArray sgr =
        "\x1b[1;31mbold red\x1b[0m \x1b[2mdim\x1b[22m \x1b[3mit\x1b[23m \x1b[4mund\x1b[24m \x1b[5mblink\x1b[25m "
        "\x1b[7minv\x1b[27m \x1b[8mhide\x1b[28m \x1b[9mstrike\x1b[0m\r\n"
        "\x1b[30mk\x1b[37mw\x1b[40m\x1b[97mW\x1b[101mB\x1b[0m \x1b[38;5;200m200\x1b[48;5;17m17\x1b[0m "
        "\x1b[38;2;255;128;0mrgb\x1b[48;2;1;2;3mbg\x1b[0m\r\n";
    const QByteArray wide = "\xe4\xb8\x96\xe7\x95\x8c|e\xcc\x81|\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd|"
                            "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7|"
                            "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa|\xe3\x81\x82\xe3\x81\x84\r\n";
    const QByteArray blanks = "ab\x1b[5Cc\r\n\x1b[41m\x1b[3X\x1b[0m\x1b[4Cx\x1b[44m\x1b[K\x1b[0m\r\n"
                              "\x1b[4mu\x1b[0m\x1b[2C\x1b[4m\x1b[2X\x1b[0m|end\r\n";
    return {
        {"sgr 16, 256 and true colours", 60, 8, lines(20, "history ") + sgr + sgr, sgr + "after\r\n"},
        {"wide and clustered characters", 40, 6, lines(8, "h ") + wide + wide, wide},
        {"inner blanks and coloured empties", 30, 6, lines(9, "x") + blanks, blanks},
        {"true-colour history", 50, 10, colouredLines(40), colouredLines(5)},
        {"alternate screen over 5,000 history lines", 50, 12,
         lines(5000, "n ") + "$ top\r\n\x1b[?1049h\x1b[H\x1b[2J\x1b[7m PID \x1b[0m\r\n1 init",
         "\x1b[3;1H\x1b[32m2 kthreadd\x1b[0m"},
        {"DEC modes and SGR mouse", 40, 6, lines(3, "m") + "\x1b[?1h\x1b[?2004h\x1b[?1002h\x1b[?1006h\x1b[?25l$ ",
         "typed\r\n"},
        {"any-event mouse without SGR", 40, 6, "\x1b[?1003h> ", "x"},
        {"X10 mouse", 40, 6, "\x1b[?9h> ", "x"},
        {"SGR reports asked before tracking", 40, 6, "\x1b[?1006h> ", "\x1b[?1000hx"},
        {"scroll region, origin, no wrap, keypad", 30, 10,
         lines(12, "top ") + "\x1b[3;8r\x1b[?6h\x1b[?7l\x1b=\x1b[4;5Hin region",
         lines(9, "scrolled inside ") + "a very long line that must not wrap at all\x1b[1;1Hhome"},
        {"scroll region without origin mode", 30, 10, lines(12, "t ") + "\x1b[2;6r\x1b[9;3Hbelow",
         "\x1b[6;1H\n\nafter"},
        {"focus reports, insert and new-line modes, bar cursor", 30, 6,
         lines(8, "f ") + "\x1b[?1004h\x1b[4h\x1b[20h\x1b[6 q$ abc\x1b[3D", "X\nnext"},
        {"underline cursor", 30, 6, "\x1b[4 q> ", "x"},
        {"a coloured line cut in the middle", 40, 6, lines(3, "c ") + "\x1b[1;38;5;208;48;2;1;2;3mERROR: the first",
         " half and\r\nthe second line\x1b[0m plain"},
        {"cursor waiting to wrap after a full line", 30, 6, lines(3, "w ") + QByteArray(30, '='), "next"},
        {"cursor waiting to wrap after a wide character", 30, 6, QByteArray(28, '-') + "\xe4\xb8\x96", "next"},
        {"cursor waiting to wrap after a coloured blank", 30, 6,
         "\x1b[44m" + QByteArray(30, ' ') + "\x1b[0m", "\x1b[31mnext"},
        {"cursor waiting to wrap in a scroll region with origin mode", 30, 8,
         lines(9, "o ") + "\x1b[2;5r\x1b[?6h\x1b[4;1H" + QByteArray(30, '#'), "next\r\nand more\r\nand more"},
        {"line drawing in the middle of a frame", 30, 6, lines(3, "d ") + "\x1b)0\x1b(0lqqk\r\n", "x\x0eqq\x0fq\x1b(Bq"},
        {"line drawing shifted out", 30, 6, "\x1b)0\x0elqk", "qq\x0fqq"},
        {"one row", 20, 1, lines(30, "only "), "next\r\nlast"},
        {"twenty-four rows, two history lines", 80, 24, lines(25, "$ ls "), "ready\r\n"},
        {"nothing written", 80, 24, "", "first"},
        // A program's output reaches the host in chunks cut anywhere; the snapshot falls
        // between two, and the next one goes to the client as it stands.
        {"a colour cut after its introducer", 30, 6, lines(3, "k ") + "$ \x1b[", "31mred\x1b[0m plain"},
        {"a colour cut after a separator", 30, 6, "$ \x1b[38;5;", "208mamber\x1b[0m"},
        {"a colour cut inside a sub-parameter", 30, 6, "$ \x1b[4:", "3mcurly\x1b[0m"},
        {"a private mode cut in its number", 30, 6, "$ \x1b[?100", "0hx"},
        {"a cursor shape cut after its space", 30, 6, "$ \x1b[6 ", "qbar"},
        {"a sequence cut after its escape", 30, 6, "$ \x1b", "[1mbold\x1b[0m"},
        {"a charset choice cut after its intermediate", 30, 6, "$ \x1b(", "0qqq"},
        {"a sequence being ignored", 30, 6, "$ \x1b[1<", "2;3mseen"},
        {"a title cut in the middle", 30, 6, "$ \x1b]0;long ti", "tle\x07seen"},
        {"a title cut before its terminator's backslash", 30, 6, "$ \x1b]2;t\x1b", "\\seen"},
        {"a device control string cut in the middle", 30, 6, "$ \x1bPq#0;2;0;0;0", "#0~~@@\x1b\\seen"},
        {"a character cut after its first byte", 30, 6, "$ \xe4", "\xb8\x96|"},
        {"a character cut after two of four bytes", 30, 6, "$ \xf0\x9f", "\x91\x8d|"},
        {"a character cut after its first byte in the last column", 10, 4, "123456789\xc3", "\xa9next"},
        recorded("Claude Code turn", "claude-turn-120x40.bin"),
        recorded("Codex turn", "codex-turn-120x40.bin"),
    };
}

// A host serving a project "p" in a folder of the test's home on its socket, and a shell
// session there that a client asks for; the sessions' processes end with it.
struct SocketHost
{
    QString dir;
    QString project;
    HostRuntime runtime;
    HostServer server;

    explicit SocketHost(const QString &name)
        : dir(TestHome::makeDir(name)), project(dir + "/p"), runtime(dir + "/config", nullptr),
          server(dir + "/config", &runtime, dir + "/run/host.sock")
    {
        QDir().mkpath(project);
    }
    ~SocketHost() { endProcesses(runtime); }
    QString socket() const { return dir + "/run/host.sock"; }
    QString token() const { return HostToken::read(dir + "/config").value_or(QString()); }
    // The new session's id; empty when the host refused.
    QString createShell(RawHostClient &client)
    {
        const std::optional<QJsonObject> created =
            client.call({{"id", 2}, {"op", "session.create"}, {"project", project}, {"role", "shell"}});
        if (!created || !created->value("ok").toBool())
            return {};
        return created->value("result").toObject().value("session").toObject().value("id").toString();
    }
    AgentTerminalView *firstView()
    {
        return runtime.project(project)->sessionManager()->sessions().first()->terminalView();
    }
};

// A client's terminal fed what its connection brings for one session, as a mirror's is,
// next to the host's terminal of that session.
struct MirrorTerminal
{
    RawHostClient &client;
    QString session;
    const TerminalEngine &host;
    std::unique_ptr<TerminalEngine> terminal;
    int snapshots = 0;

    MirrorTerminal(RawHostClient &c, const QString &id, const TerminalEngine &hostTerminal)
        : client(c), session(id), host(hostTerminal)
    {
    }
    bool attach(int requestId)
    {
        return client.write(HostProtocol::encode({{"id", requestId}, {"op", "session.attach"}, {"session", session}}));
    }
    // Reads and feeds until `until` holds or the time is up; whether it holds.
    bool takeUntil(const std::function<bool()> &until, int timeoutMs = 15000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (!until() && !deadline.hasExpired()) {
            const std::optional<QByteArray> line = client.readLine(int(qBound(qint64(1), deadline.remainingTime(), qint64(100))));
            if (!line)
                continue;
            const QJsonObject message = HostProtocol::decode(*line).value_or(QJsonObject());
            if (message.value("session") != QJsonValue(session))
                continue;
            const QByteArray data = HostBase64::decode(message.value("data").toString()).value_or(QByteArray());
            if (message.value("event") == QJsonValue("snapshot")) {
                const int cols = message.value("cols").toInt();
                const int rows = message.value("rows").toInt();
                if (!terminal)
                    terminal = std::make_unique<TerminalEngine>(cols, rows);
                terminal->resize(cols, rows);
                terminal->feed(data);
                ++snapshots;
            } else if (message.value("event") == QJsonValue("output") && terminal) {
                terminal->feed(data);
            }
        }
        return until();
    }
    bool takeUntilSame() { return takeUntil([this] { return difference().isEmpty(); }); }
    // Empty when it shows what the host's terminal shows.
    QString difference() const
    {
        if (!terminal)
            return QStringLiteral("no snapshot yet");
        // (tmux, when the shell runs in it, keeps the alternate screen up.)
        const int history = host.isAlternateScreenActive()
                                ? 3000
                                : std::min(host.screen().scrollbackCount(), terminal->screen().scrollbackCount());
        return SnapshotCompare::difference(host, *terminal, history);
    }
    bool shows(const char *text) const
    {
        for (int r = 0; terminal && r < terminal->rows(); ++r) {
            if (terminal->rowText(r).contains(QLatin1String(text)))
                return true;
        }
        return false;
    }
};

// The owner's laptop and desktop connected to one host with a shell session whose shell
// has answered, each with the terminal its tab would have.
struct LaptopAndDesktop
{
    SocketHost host;
    std::optional<RawHostClient> laptop;
    std::optional<RawHostClient> desktop;
    QString id;
    AgentTerminalView *view = nullptr;
    std::optional<MirrorTerminal> onLaptop;
    std::optional<MirrorTerminal> onDesktop;

    explicit LaptopAndDesktop(const QString &name) : host(name) {}
    // False when a step failed.
    bool start()
    {
        if (host.server.start())
            return false;
        laptop.emplace(host.socket());
        desktop.emplace(host.socket());
        if (!laptop->greet(host.token()) || !desktop->greet(host.token()))
            return false;
        id = host.createShell(*laptop);
        view = id.isEmpty() ? nullptr : host.firstView();
        if (!view)
            return false;
        view->sendViewInput("echo ready-$((6*7))\n");
        if (!QTest::qWaitFor([this] { return view->currentScreenText().contains(QStringLiteral("ready-42")); }, 15000))
            return false;
        onLaptop.emplace(*laptop, id, view->engine());
        onDesktop.emplace(*desktop, id, view->engine());
        return true;
    }
};

// A terminal fed these bytes.
std::unique_ptr<TerminalEngine> fed(int cols, int rows, const QByteArray &bytes)
{
    auto engine = std::make_unique<TerminalEngine>(cols, rows);
    engine->feed(bytes);
    return engine;
}
} // namespace

class HostSnapshotTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The exact bytes of small terminals.
    void encodeBytes_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray head = "\x18\x1b" "c\x1b[0m\x1b[?1049l\x1b[H\x1b[2J\x1b[3J\x1b[?7h";
        QByteArray empty = head;
        for (int r = 1; r <= 24; ++r)
            empty += "\x1b[" + QByteArray::number(r) + ";1H";
        QTest::newRow("never written, 24 rows") << 24 << QByteArray() << empty + "\x1b[0m\x1b[1;1H\x1b[?25h";
        QTest::newRow("inner blanks") << 2 << QByteArray("ab\x1b[5Cc")
                                      << head + "\x1b[1;1H\x1b[0mab\x1b[5Cc\x1b[0m\x1b[2;1H\x1b[0m\x1b[1;9H\x1b[?25h";
        QTest::newRow("never-written cell on red") << 2 << QByteArray("a\x1b[41m\x1b[1X\x1b[0m\x1b[Cb")
                                                   << head + "\x1b[1;1H\x1b[0ma\x1b[0;41m \x1b[0mb\x1b[0m\x1b[2;1H\x1b[0m"
                                                                 "\x1b[1;4H\x1b[?25h";
        QTest::newRow("colours") << 1 << QByteArray("\x1b[1;31mA\x1b[0;101mB\x1b[0;38;5;200mC\x1b[0;48;2;255;128;0mD")
                                 << head + "\x1b[1;1H\x1b[0;1;31mA\x1b[0;101mB\x1b[0;38;5;200mC\x1b[0;48;2;255;128;0mD"
                                           "\x1b[0m\x1b[0m\x1b[1;5H\x1b[0;48;2;255;128;0m\x1b[?25h";
        QTest::newRow("wide character once") << 1 << QByteArray("\xe4\xb8\x96x")
                                             << head + "\x1b[1;1H\x1b[0m\xe4\xb8\x96x\x1b[0m\x1b[0m\x1b[1;4H\x1b[?25h";
        QTest::newRow("two history lines, 24 rows")
            << 24 << QByteArray("a\r\nb\r\n" + QByteArray(23, '\n'))
            << QByteArray(); // checked by parts below
        QTest::newRow("any-event mouse with SGR")
            << 1 << QByteArray("\x1b[?1003h\x1b[?1006h") << head + "\x1b[1;1H\x1b[0m\x1b[1;1H\x1b[?1003h\x1b[?1006h\x1b[?25h";
        QTest::newRow("normal mouse keeps the classic reports")
            << 1 << QByteArray("\x1b[?1000h") << head + "\x1b[1;1H\x1b[0m\x1b[1;1H\x1b[?1000h\x1b[?25h";
    }
    void encodeBytes()
    {
        QFETCH(int, rows);
        QFETCH(QByteArray, stream);
        QFETCH(QByteArray, expected);
        const auto engine = fed(10, rows, stream);
        TerminalSnapshot::Options options;
        options.cursorHidden = false;
        const QByteArray bytes = TerminalSnapshot::encode(*engine, options);
        if (!expected.isEmpty()) {
            QCOMPARE(bytes, expected);
            return;
        }
        // Two history lines under 24 rows: the lines, then the bottom row and two line feeds.
        QVERIFY2(bytes.contains("\x1b[?7h\x1b[0ma\x1b[0m\r\n\x1b[0mb\x1b[0m\r\n\x1b[24;1H\n\n\x1b[1;1H"),
                 bytes.toPercentEncoding().constData());
    }

    // History is bounded, a one-row terminal pushes nothing, the alternate screen carries
    // the normal one as plain text, and a cursor off the grid is clamped.
    void historyShapes()
    {
        const auto many = fed(20, 5, lines(5000, "n"));
        TerminalSnapshot::Options options;
        const QByteArray bytes = TerminalSnapshot::encode(*many, options);
        QCOMPARE(bytes.count("\r\n"), 3000);
        // 4,996 lines went up past the five rows; the newest 3,000 come.
        QVERIFY(bytes.contains("\x1b[?7h\x1b[0mn1997\x1b[0m\r\n"));
        QVERIFY(!bytes.contains("n1996\x1b"));
        QVERIFY(bytes.contains("n4996\x1b[0m\r\n\x1b[5;1H\n\n\n\n\x1b[1;1H"));

        const auto one = fed(20, 1, lines(3, "n"));
        const QByteArray oneBytes = TerminalSnapshot::encode(*one, options);
        QVERIFY(!oneBytes.contains("\x1b[1;1H\n"));
        QCOMPARE(oneBytes.count('\n'), 3);

        const auto alt = fed(20, 5, "keep \x1b[31mme\x1b[0m\r\n\r\n\x1b[?1049h\x1b[2;2Halt");
        const QByteArray altBytes = TerminalSnapshot::encode(*alt, options);
        QVERIFY2(altBytes.contains("\x1b[?7hkeep me\r\n\x1b[5;1H\n\x1b[?1049h\x1b[H\x1b[2J\x1b[1;1H\x1b[2;1H\x1b[1C"
                                   "\x1b[0malt\x1b[0m"),
                 altBytes.toPercentEncoding().constData());

        QCOMPARE(TerminalSnapshot::plainLines("a\nb \n \t\n\n"), (QList<QByteArray>{"a", "b "}));
        QCOMPARE(TerminalSnapshot::plainLines("a\n\xff\xfe"), QList<QByteArray>());
    }

    // The rebuilt terminal shows what the host's shows, and keeps doing so as the same
    // output reaches both.
    void roundTrip_data()
    {
        QTest::addColumn<int>("index");
        const QList<Stream> all = streams();
        for (int i = 0; i < all.size(); ++i)
            QTest::newRow(all.at(i).name) << i;
    }
    void roundTrip()
    {
        QFETCH(int, index);
        const Stream stream = streams().at(index);
        if (QByteArray(stream.name).endsWith(" turn"))
            QVERIFY2(stream.before.size() > 1000, "recording missing");
        const auto host = fed(stream.cols, stream.rows, stream.before);
        const auto rebuilt = SnapshotCompare::rebuild(*host);
        QString diff = SnapshotCompare::difference(*host, *rebuilt, 3000);
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
        host->feed(stream.after);
        rebuilt->feed(stream.after);
        const int history = std::min(host->screen().scrollbackCount(), rebuilt->screen().scrollbackCount());
        diff = SnapshotCompare::difference(*host, *rebuilt, host->isAlternateScreenActive() ? 3000 : history);
        QVERIFY2(diff.isEmpty(), qPrintable("after the rest: " + diff));
    }

    // A client feeds the snapshot into the terminal it already has: its tab shown again, a
    // reconnect, catching up after held-back output. What an earlier program left switched
    // on there, and the host's terminal no longer has, must not survive it.
    void intoAUsedTerminal_data()
    {
        QTest::addColumn<QByteArray>("left");
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<QByteArray>("after");
        const QByteArray prompt = lines(3, "$ ls ") + "$ ";
        QTest::newRow("mouse, paste, focus and arrow keys")
            << QByteArray("\x1b[?1000h\x1b[?1006h\x1b[?2004h\x1b[?1h\x1b[?1004h\x1b=") << prompt << QByteArray("ls\r\n");
        QTest::newRow("scroll region") << QByteArray("\x1b[2;4r") << lines(12, "l ") << lines(6, "more ");
        QTest::newRow("origin mode") << QByteArray("\x1b[3;6r\x1b[?6h") << prompt << QByteArray("\x1b[1;1Hhome");
        QTest::newRow("insert mode") << QByteArray("\x1b[4h") << QByteArray("$ abc\x1b[3D") << QByteArray("X");
        QTest::newRow("new-line mode") << QByteArray("\x1b[20h") << prompt << QByteArray("a\nb");
        QTest::newRow("line-drawing characters") << QByteArray("\x1b(0") << prompt << QByteArray("qqq x");
        QTest::newRow("saved cursor") << QByteArray("\x1b[5;5H\x1b" "7") << QByteArray("top")
                                      << QByteArray("\x1b" "8x");
        QTest::newRow("cleared tab stops") << QByteArray("\x1b[3g") << prompt << QByteArray("a\tb");
        QTest::newRow("bar cursor") << QByteArray("\x1b[6 q") << prompt << QByteArray("x");
        QTest::newRow("colours and hidden text") << QByteArray("\x1b[8;41m") << prompt << QByteArray("seen");
        // The client stood inside a string the host's output broke off in (an earlier
        // snapshot ends so): the snapshot does not finish it as a shorter title.
        QTest::newRow("a title cut in the middle") << QByteArray("\x1b]0;half ti") << prompt << QByteArray("x");
    }
    void intoAUsedTerminal()
    {
        QFETCH(QByteArray, left);
        QFETCH(QByteArray, host);
        QFETCH(QByteArray, after);
        const auto hostTerminal = fed(30, 8, host);
        const auto client = fed(30, 8, lines(20, "old ") + left);
        TerminalSnapshot::Options options;
        options.cursorHidden = false;
        client->feed(TerminalSnapshot::encode(*hostTerminal, options));
        QString diff = SnapshotCompare::difference(*hostTerminal, *client, 3000);
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
        hostTerminal->feed(after);
        client->feed(after);
        diff = SnapshotCompare::difference(*hostTerminal, *client, 3000);
        QVERIFY2(diff.isEmpty(), qPrintable("after the rest: " + diff));
        QCOMPARE(client->title(), hostTerminal->title());
    }

    // tmux, another terminal, rebuilds the same from the snapshot: its capture of history
    // and screen, read back, matches the host's terminal cell by cell.
    void tmuxRebuildsTheSame_data()
    {
        QTest::addColumn<int>("index");
        const QList<Stream> all = streams();
        for (int i = 0; i < all.size(); ++i) {
            const QByteArray name = all.at(i).name;
            // tmux joins emoji sequences its own way and has no place for a one-row pane.
            if (!name.startsWith("wide") && name != "one row")
                QTest::newRow(all.at(i).name) << i;
        }
    }
    void tmuxRebuildsTheSame()
    {
        QFETCH(int, index);
        const Stream stream = streams().at(index);
        PrivateTmux tmux(QStringLiteral("snapshot-tmux"));
        if (!tmux.isAvailable())
            QSKIP("tmux is not installed");
        const QString dir = TestHome::makeDir(QStringLiteral("snapshot-tmux-%1").arg(index));
        const auto host = fed(stream.cols, stream.rows, stream.before);
        TerminalSnapshot::Options options;
        options.cursorHidden = false;
        QFile file(dir + "/snapshot");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(TerminalSnapshot::encode(*host, options));
        file.close();
        QVERIFY(tmux.run({"-f", "/dev/null", "start-server", ";", "set-option", "-g", "history-limit", "10000", ";", "new-session", "-d",
                          "-x", QString::number(stream.cols), "-y", QString::number(stream.rows), "sh", "-c",
                          "stty raw -echo; cat '" + dir + "/snapshot'; touch '" + dir + "/done'; exec sleep 600"})
                 == 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir + "/done"), 10000);
        QTest::qWait(200);
        QString captured;
        QCOMPARE(tmux.run({"capture-pane", "-p", "-e", "-N", "-S", "-"}, &captured), 0);
        QStringList got = captured.split('\n');
        if (!got.isEmpty() && got.last().isEmpty())
            got.removeLast();

        // The host's lines (plain history while the alternate screen is up, as sent).
        QStringList want;
        const TerminalScreen &screen = host->screen();
        const int history = host->isAlternateScreenActive() ? 0 : std::min(3000, screen.scrollbackCount());
        if (host->isAlternateScreenActive()) {
            for (const QByteArray &line : TerminalSnapshot::plainLines(screen.normalBufferText()))
                want << QString::fromUtf8(line);
            want = want.mid(std::max<qsizetype>(0, want.size() - 3000));
        }
        QCOMPARE(got.size(), (host->isAlternateScreenActive() ? want.size() : history) + stream.rows);
        // (-N: tmux would otherwise trim coloured blanks at the end of a line.)
        // Each captured line rebuilt in a terminal of its own width, next to the host's line.
        for (int i = 0; i < got.size(); ++i) {
            TerminalEngine line(stream.cols, 1);
            line.feed(got.at(i).toUtf8());
            if (host->isAlternateScreenActive() && i < want.size()) {
                QCOMPARE(line.rowText(0), want.at(i).trimmed().isEmpty() ? QString() : want.at(i));
                continue;
            }
            const int bufferRow = (host->isAlternateScreenActive() ? i - want.size() : i)
                                  + screen.displayOffset() - history;
            const QString diff = SnapshotCompare::lineDifference(screen, screen.bufferLine(bufferRow), line.screen(),
                                                                 line.screen().line(0), stream.cols);
            QVERIFY2(diff.isEmpty(), qPrintable(QStringLiteral("line %1: %2 in %3").arg(i).arg(diff, got.at(i))));
        }
    }

    // A snapshot that would not fit one line of the protocol leaves out its oldest history
    // until it does; what it keeps still rebuilds the newest history and the screen.
    void fitsTheLineLimit()
    {
        // Every cell its own true colour: about 36 bytes a cell.
        const int cols = 250;
        QByteArray stream;
        stream.reserve(3100 * cols * 40);
        for (int line = 0; line < 3100; ++line) {
            for (int c = 0; c < cols; ++c) {
                const int v = line * cols + c;
                stream += "\x1b[38;2;" + QByteArray::number(v % 251) + ';' + QByteArray::number(v % 241) + ";1;48;2;"
                          + QByteArray::number(v % 239) + ";2;" + QByteArray::number(v % 233) + 'm'
                          + char('a' + v % 26);
            }
            stream += "\x1b[0m\r\n";
        }
        TerminalEngine host(cols, 50);
        host.feed(stream);
        const QUuid id = QUuid::createUuid();
        const QJsonObject event = HostSnapshotEvent::make(id, host, false);
        const QByteArray line = HostProtocol::encode(event);
        QVERIFY2(line.size() < HostProtocol::maxLineBytes, QByteArray::number(line.size()).constData());
        QVERIFY(line.size() > HostProtocol::maxLineBytes - 4096); // only what had to go went
        const std::optional<QByteArray> bytes = HostBase64::decode(event.value("data").toString());
        QVERIFY(bytes);
        TerminalEngine rebuilt(cols, 50);
        rebuilt.feed(*bytes);
        const int kept = rebuilt.screen().scrollbackCount();
        QVERIFY2(kept > 0 && kept < 3000, QByteArray::number(kept).constData());
        const QString diff = SnapshotCompare::difference(host, rebuilt, kept);
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
        QCOMPARE(event.value("cols"), QJsonValue(cols));
        QCOMPARE(event.value("rows"), QJsonValue(50));
        QCOMPARE(event.value("session"), QJsonValue(HostRuntime::idText(id)));
    }

    // A real shell over the host socket: "attached", then the snapshot of what the shell
    // printed before, then live output; a second attach gets a fresh snapshot and keeps
    // one attachment.
    void attachOverTheSocket()
    {
        SocketHost host(QStringLiteral("snapshot-socket"));
        HostRuntime &runtime = host.runtime;
        QVERIFY(!host.server.start());
        RawHostClient client(host.socket());
        QVERIFY(client.greet(host.token()));
        const QString id = host.createShell(client);
        QVERIFY(!id.isEmpty());
        Session *session = runtime.project(host.project)->sessionManager()->sessions().first();
        AgentTerminalView *view = session->terminalView();
        QVERIFY(view);
        view->sendViewInput("printf '\\033[32mgreen-%s\\033[0m\\n' $((6*7))\n");
        QTRY_VERIFY_WITH_TIMEOUT(view->currentScreenText().contains("green-42"), 15000);

        const auto attach = [&](int requestId) {
            QList<QJsonObject> seen;
            client.write(HostProtocol::encode({{"id", requestId}, {"op", "session.attach"}, {"session", id}}));
            while (seen.size() < 2) {
                const std::optional<QByteArray> line = client.readLine();
                if (!line)
                    break;
                const QJsonObject message = HostProtocol::decode(*line).value_or(QJsonObject());
                if (message.value("event") != QJsonValue("output") && message.value("event") != QJsonValue("session.updated"))
                    seen << message;
            }
            return seen;
        };
        for (const int requestId : {3, 4}) {
            const QList<QJsonObject> seen = attach(requestId);
            QCOMPARE(seen.size(), 2);
            QCOMPARE(seen.at(0).value("id"), QJsonValue(requestId));
            QCOMPARE(seen.at(0).value("result").toObject(), (QJsonObject{{"attached", true}}));
            const QJsonObject snapshot = seen.at(1);
            QCOMPARE(snapshot.value("event"), QJsonValue("snapshot"));
            QCOMPARE(snapshot.value("session"), QJsonValue(id));
            QCOMPARE(snapshot.value("cols"), QJsonValue(view->engine().columns()));
            QCOMPARE(snapshot.value("rows"), QJsonValue(view->engine().rows()));
            TerminalEngine rebuilt(view->engine().columns(), view->engine().rows());
            rebuilt.feed(HostBase64::decode(snapshot.value("data").toString()).value_or("?"));
            const QString diff = SnapshotCompare::difference(view->engine(), rebuilt, 3000);
            QVERIFY2(diff.isEmpty(), qPrintable(diff));
            QCOMPARE(runtime.attached(session->id()).size(), 1);
        }
        // Live output follows the snapshot.
        view->sendViewInput("echo live-$((5*5))\n");
        QByteArray output;
        const QDeadlineTimer deadline(15000);
        while (!output.contains("live-25") && !deadline.hasExpired()) {
            const std::optional<QByteArray> line = client.readLine(int(qMax<qint64>(1, deadline.remainingTime())));
            if (!line)
                break;
            const QJsonObject message = HostProtocol::decode(*line).value_or(QJsonObject());
            QVERIFY(message.value("event") != QJsonValue("snapshot"));
            if (message.value("event") == QJsonValue("output"))
                output += HostBase64::decode(message.value("data").toString()).value_or("?");
        }
        QVERIFY2(output.contains("live-25"), output.constData());
    }

    // The owner's laptop and desktop on one shell session. The laptop's tab is hidden while
    // a full-screen program ends on the desktop; shown again, the laptop's terminal holds
    // what the host's holds, not what that program had switched on.
    void reattachAfterTheOtherClientWentOn()
    {
        LaptopAndDesktop two(QStringLiteral("snapshot-two-clients"));
        QVERIFY(two.start());
        AgentTerminalView *view = two.view;
        MirrorTerminal &onLaptop = *two.onLaptop;
        MirrorTerminal &onDesktop = *two.onDesktop;

        QVERIFY(onLaptop.attach(3));
        QVERIFY2(onLaptop.takeUntilSame(), qPrintable(onLaptop.difference()));
        // A full-screen program starts: mouse reports, bracketed paste, a scroll region,
        // line-drawing characters. Fed as the session's process would print them.
        view->receiveOutput("\x1b[?1000h\x1b[?1006h\x1b[?2004h\x1b[?1h\x1b[2;6r\x1b(0\x1b[4h");
        QVERIFY(onLaptop.takeUntil([&] { return onLaptop.terminal->modes().bracketedPaste(); }));
        const std::optional<QJsonObject> detached =
            two.laptop->call({{"id", 4}, {"op", "session.detach"}, {"session", two.id}});
        QVERIFY(detached && detached->value("ok").toBool());

        QVERIFY(onDesktop.attach(3));
        QVERIFY2(onDesktop.takeUntilSame(), qPrintable(onDesktop.difference()));
        // It ends while only the desktop watches.
        view->receiveOutput("\x1b[?1000l\x1b[?1006l\x1b[?2004l\x1b[?1l\x1b[r\x1b(B\x1b[4l\r\n$ ");
        QVERIFY2(onDesktop.takeUntilSame(), qPrintable(onDesktop.difference()));

        QVERIFY(onLaptop.attach(5));
        QVERIFY2(onLaptop.takeUntilSame(), qPrintable(onLaptop.difference()));
        // What the shell prints next reads the same on all three.
        view->receiveOutput("qqq-after\r\n");
        for (MirrorTerminal *mirror : {&onLaptop, &onDesktop}) {
            QVERIFY2(mirror->takeUntil([mirror] { return mirror->shows("qqq-after") && mirror->difference().isEmpty(); }),
                     qPrintable(mirror->difference()));
        }
    }

    // A program has printed half of a colour when the laptop's tab is shown (its output
    // reaches the host in chunks cut anywhere); the other half comes after the snapshot,
    // and the laptop reads it as the host does instead of showing it as text.
    void attachBetweenTwoHalvesOfASequence()
    {
        LaptopAndDesktop two(QStringLiteral("snapshot-half-sequence"));
        QVERIFY(two.start());
        AgentTerminalView *view = two.view;
        MirrorTerminal &onLaptop = *two.onLaptop;
        // Fed as the session's process would print them. tmux, which the shell runs in,
        // writes to the same terminal when it likes (a redraw after the attach): where it
        // did before the rest came, the host's terminal no longer stands in the sequence,
        // and the laptop is shown the cut again.
        bool inTheMiddle = false;
        for (int attempt = 0; attempt < 20 && !inTheMiddle; ++attempt) {
            if (attempt > 0) {
                const std::optional<QJsonObject> detached =
                    two.laptop->call({{"id", 100 + attempt}, {"op", "session.detach"}, {"session", two.id}});
                QVERIFY(detached && detached->value("ok").toBool());
            }
            view->receiveOutput("\r\ncut-42 \x1b[3");
            const int snapshots = onLaptop.snapshots;
            QVERIFY(onLaptop.attach(3));
            QVERIFY2(onLaptop.takeUntil([&] { return onLaptop.snapshots > snapshots && onLaptop.difference().isEmpty(); }),
                     qPrintable(onLaptop.difference()));
            inTheMiddle = view->engine().pendingSequence() == "\x1b[3";
        }
        QVERIFY(inTheMiddle);
        view->receiveOutput("1mred-42\x1b[0m \xe4");
        view->receiveOutput("\xb8\x96\r\n");
        QVERIFY2(onLaptop.takeUntil([&] { return onLaptop.shows("red-42") && onLaptop.difference().isEmpty(); }),
                 qPrintable(onLaptop.difference()));
        QVERIFY(!onLaptop.shows("1mred-42"));
    }

    // The laptop stops reading while a session pours output and the desktop goes on. The
    // host neither keeps everything for the laptop nor drops it: past a bound its output is
    // held back, and once it reads again a fresh snapshot brings it to the host's screen.
    void stalledClientCatchesUpBySnapshot()
    {
        LaptopAndDesktop two(QStringLiteral("snapshot-stalled"));
        QVERIFY(two.start());
        AgentTerminalView *view = two.view;
        MirrorTerminal &onLaptop = *two.onLaptop;
        MirrorTerminal &onDesktop = *two.onDesktop;
        for (MirrorTerminal *mirror : {&onLaptop, &onDesktop}) {
            QVERIFY(mirror->attach(3));
            QVERIFY2(mirror->takeUntilSame(), qPrintable(mirror->difference()));
        }

        // 12 MiB of coloured lines, fed as the process would print them; the desktop reads
        // along, the laptop does not.
        QByteArray chunk;
        for (int i = 0; chunk.size() < (64 << 10); ++i)
            chunk += "\x1b[3" + QByteArray::number(i % 8) + "mline " + QByteArray::number(i) + " of the flood\x1b[0m\r\n";
        int fed = 0;
        bool wasHeld = false;
        for (; fed < 192; ++fed) {
            view->receiveOutput(chunk);
            for (const std::shared_ptr<HostPeer> &client : two.host.runtime.clients())
                wasHeld = wasHeld || client->isBacklogged();
            onDesktop.takeUntil([] { return false; }, 1);
        }
        QVERIFY(wasHeld);
        view->receiveOutput("flood-done\r\n");
        QVERIFY2(onDesktop.takeUntil([&] { return onDesktop.shows("flood-done") && onDesktop.difference().isEmpty(); }),
                 qPrintable(onDesktop.difference()));
        QCOMPARE(onDesktop.snapshots, 1);
        QVERIFY2(onLaptop.takeUntil([&] { return onLaptop.shows("flood-done") && onLaptop.difference().isEmpty(); }, 60000),
                 qPrintable(onLaptop.difference()));
        QVERIFY(onLaptop.snapshots >= 2);
        QCOMPARE(two.host.runtime.clients().size(), 2);
    }
};

QRVN_TEST(HostSnapshotTest)
} // namespace TestFile_HostSnapshotTest

#include "HostSnapshotTest.moc"
