// Two costs of the crown's tool channel: from starting "quorvane mcp-bridge" to its
// "initialize" reply, and one "tools/call" of "status" through bridge, control socket and
// main thread, with a live bridge. Each beside a plain reference in the same run: "head
// -n 1" started the same way and echoing the same "initialize" line (a process start and
// one line through pipes), and "cat" echoing the same "tools/call" line (the pipe hops
// without the bridge, the socket and the main thread). Every reply is checked: ours for
// its content, the references for the line sent.
// Usage: bench_orch_roundtrip [path to quorvane].

#include "Agent/Providers/AgentRegistry.h"
#include "BenchHome.h"
#include "Orchestration/OrchestrationHost.h"
#include "Orchestration/OrchestrationHosts.h"
#include "Orchestration/OrchestrationServer.h"
#include "Orchestration/OrchestrationService.h"
#include "Session.h"
#include "SessionManager.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {
using Clock = std::chrono::steady_clock;

class BenchHost : public OrchestrationHost
{
public:
    SessionManager manager;
    SessionManager *sessionManager() const override { return const_cast<SessionManager *>(&manager); }
    void presentAgentMergeReview(const QString &, const QString &, const QString &,
                                 std::function<void(const ReviewOutcome &)> completion) override
    {
        completion(ReviewOutcome::declined());
    }
    bool confirmOrchestratorAction(const QString &, const QString &, const QString &) override { return false; }
};

struct Bridge
{
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    QByteArray pending;

    bool start(const QByteArray &exe, const QByteArray &session)
    {
        return start({exe, "mcp-bridge", "--session", session});
    }
    bool start(const QList<QByteArray> &words)
    {
        int toChild[2], fromChild[2];
        // Close-on-exec: a second child started later must not hold this one's pipes open.
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        std::vector<char *> argv;
        for (const QByteArray &word : words)
            argv.push_back(const_cast<char *>(word.constData()));
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
        return rc == 0;
    }
    void send(const QByteArray &line) { (void)!::write(in, line.constData(), size_t(line.size())); }
    QByteArray readLine()
    {
        for (;;) {
            const qsizetype lf = pending.indexOf('\n');
            if (lf >= 0) {
                const QByteArray line = pending.left(lf);
                pending.remove(0, lf + 1);
                return line;
            }
            char chunk[65536];
            const ssize_t n = ::read(out, chunk, sizeof chunk);
            if (n <= 0)
                return {};
            pending.append(chunk, n);
        }
    }
    void finish()
    {
        ::close(in);
        ::close(out);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
} // namespace

int main(int argc, char **argv)
{
    BenchHome home;
    QCoreApplication app(argc, argv);
    const QByteArray exe = BenchHome::executable(argc, argv);

    BenchHost host;
    auto *crown = new Session(QStringLiteral("crown"), std::nullopt, AgentRegistry::provider(QStringLiteral("shell")));
    crown->setRole(SessionRole::orchestrator);
    crown->setManager(&host.manager);
    host.manager.registerSession(crown, false, false);
    auto *worker = new Session(QStringLiteral("worker"), std::nullopt, AgentRegistry::provider(QStringLiteral("shell")));
    worker->setParentOrchestratorId(crown->id());
    worker->setManager(&host.manager);
    host.manager.registerSession(worker, false, false);
    OrchestrationHosts::setWindowed([&host] { return QList<OrchestrationHost *>{&host}; });

    OrchestrationServer server;
    server.start();
    if (!server.socketPath()) {
        std::fprintf(stderr, "the control socket did not start\n");
        return 1;
    }
    ::setenv("QRVN_ORCH_SOCK", QFile::encodeName(*server.socketPath()).constData(), 1);
    ::setenv("QRVN_ORCH_TOKEN", server.token().toUtf8().constData(), 1);
    const QByteArray session = OrchestrationService::idText(crown->id()).toUtf8();
    const QByteArray status = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"status","arguments":{"session_id":")"
                              + OrchestrationService::idText(worker->id()).toUtf8() + "\"}}}\n";

    int failures = 0;
    std::thread driver([&] {
        const QByteArray initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})" "\n";
        std::vector<double> starts, plainStarts;
        for (int i = 0; i < 30; ++i) {
            Bridge b;
            auto t0 = Clock::now();
            if (!b.start(exe, session)) {
                ++failures;
                break;
            }
            b.send(initialize);
            const QByteArray reply = b.readLine();
            starts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            failures += reply.contains("quorvane-orchestrator") ? 0 : 1;
            b.finish();
            // Interleaved: the reference started the same way, answering with the line.
            Bridge plain;
            t0 = Clock::now();
            if (!plain.start({"head", "-n", "1"})) {
                ++failures;
                break;
            }
            plain.send(initialize);
            const QByteArray echo = plain.readLine();
            plainStarts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            failures += echo + '\n' == initialize ? 0 : 1;
            plain.finish();
        }
        std::vector<double> calls, plainCalls;
        Bridge b, plain;
        if (b.start(exe, session) && plain.start({"cat"})) {
            for (int i = 0; i < 200; ++i) {
                auto t0 = Clock::now();
                b.send(status);
                const QByteArray reply = b.readLine();
                calls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                failures += reply.contains("exists") && !reply.contains("\"isError\":true") ? 0 : 1;
                t0 = Clock::now();
                plain.send(status);
                const QByteArray echo = plain.readLine();
                plainCalls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                failures += echo + '\n' == status ? 0 : 1;
            }
            b.finish();
            plain.finish();
        } else {
            ++failures;
        }
        if (!starts.empty())
            std::printf("bridge start to initialize reply: median %.2f ms over %zu runs (goal < 30 ms); "
                        "reference head -n 1 start and echo: median %.2f ms\n",
                        median(starts), starts.size(), median(plainStarts));
        if (!calls.empty())
            std::printf("tools/call status round trip: median %.3f ms over %zu calls (goal < 5 ms); "
                        "reference cat echo of the same line: median %.3f ms\n",
                        median(calls), calls.size(), median(plainCalls));
        QMetaObject::invokeMethod(&app, [&app] { app.quit(); }, Qt::QueuedConnection);
    });
    app.exec();
    driver.join();
    server.stop();
    OrchestrationHosts::setWindowed({});
    if (failures)
        std::fprintf(stderr, "%d runs failed\n", failures);
    return failures ? 1 : 0;
}
