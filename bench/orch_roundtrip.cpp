// Two costs of the crown's tool channel: from starting "quorvane mcp-bridge" to its
// "initialize" reply, and one "tools/call" of "status" through bridge, control socket and
// main thread, with a live bridge. Usage: bench_orch_roundtrip [path to quorvane].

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
        int toChild[2], fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        const char *argv[] = {exe.constData(), "mcp-bridge", "--session", session.constData(), nullptr};
        const int rc = posix_spawn(&pid, exe.constData(), &actions, nullptr, const_cast<char **>(argv), environ);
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
        std::vector<double> starts;
        for (int i = 0; i < 30; ++i) {
            Bridge b;
            const auto t0 = Clock::now();
            if (!b.start(exe, session)) {
                ++failures;
                break;
            }
            b.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})" "\n");
            const QByteArray reply = b.readLine();
            starts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            failures += reply.contains("quorvane-orchestrator") ? 0 : 1;
            b.finish();
        }
        std::vector<double> calls;
        Bridge b;
        if (b.start(exe, session)) {
            for (int i = 0; i < 200; ++i) {
                const auto t0 = Clock::now();
                b.send(status);
                const QByteArray reply = b.readLine();
                calls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                failures += reply.contains("exists") && !reply.contains("\"isError\":true") ? 0 : 1;
            }
            b.finish();
        }
        if (!starts.empty())
            std::printf("bridge start to initialize reply: median %.2f ms over %zu runs (goal < 30 ms)\n", median(starts), starts.size());
        if (!calls.empty())
            std::printf("tools/call status round trip: median %.3f ms over %zu calls (goal < 5 ms)\n", median(calls), calls.size());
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
