#include "HostWorkspacePosts.h"
#include "TestRegistry.h"

#include "Remote/HostProjectLink.h"
#include "Remote/HostWorkspaceMirror.h"
#include "SessionManager.h"

#include <QJsonArray>
#include <QTimer>
#include <QtTest>

namespace TestFile_HostWorkspaceMirrorEdgesTest {
namespace {
using Kind = HostClient::RequestError::Kind;
const QString kRoot = QStringLiteral("/h/app");

// A host client that answers every request from the test's scripted host, on a later
// turn as the real client does, or holds the answers until released.
class AnsweringClient : public HostClient
{
public:
    struct Sent
    {
        QString method;
        QJsonObject params;
    };
    QList<Sent> sent;
    std::function<Reply(const Sent &)> answer;
    bool hold = false;
    QList<std::function<void()>> held;

    void request(const QString &method, const QJsonObject &params, std::optional<double>, Completion completion) override
    {
        sent << Sent{method, params};
        const Reply reply = answer ? answer(sent.last()) : Reply{};
        auto deliver = [completion, reply] { completion(reply); };
        if (hold)
            held << deliver;
        else
            QTimer::singleShot(0, this, deliver);
    }
    void release()
    {
        hold = false;
        const QList<std::function<void()>> answers = std::exchange(held, {});
        for (const std::function<void()> &deliver : answers)
            deliver();
    }
    QStringList methods() const
    {
        QStringList names;
        for (const Sent &s : sent)
            names << s.method;
        return names;
    }
    // The requests of one method, by the value of one parameter.
    QStringList sentOf(const QString &method, const QString &key = QStringLiteral("path")) const
    {
        QStringList values;
        for (const Sent &s : sent) {
            if (s.method != method)
                continue;
            const QJsonValue value = s.params.value(key);
            if (value.isArray()) {
                QStringList items;
                for (const QJsonValue &item : value.toArray())
                    items << item.toString();
                values << QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
            } else {
                values << value.toVariant().toString();
            }
        }
        return values;
    }
};

QJsonObject entry(const QString &name, bool dir = false)
{
    return {{QStringLiteral("name"), name}, {QStringLiteral("type"), dir ? "dir" : "file"}};
}

GitStatusSummary summary(const std::optional<QString> &branch, int modified = 0, bool isRepo = true)
{
    GitStatusSummary status;
    status.isRepo = isRepo;
    status.branch = branch;
    status.modified = modified;
    return status;
}

QJsonObject worktreeWire(const QString &path, const QString &branch)
{
    return {{QStringLiteral("path"), path}, {QStringLiteral("branch"), branch}, {QStringLiteral("head"), "abc"}};
}

// A connected link to "/h/app" whose host lists `folders` (relative path -> entries; a
// folder not in it is refused) and answers git questions with `git` and `worktrees`, plus
// every workspace change posted for its window, as "kind" or "kind:dir,dir".
struct Fixture
{
    AnsweringClient client;
    SessionManager manager;
    HostProjectLink link;
    QHash<QString, QJsonArray> folders;
    QJsonObject git = summary(QStringLiteral("main")).wire();
    QJsonObject worktrees{{QStringLiteral("is_repo"), true},
                          {QStringLiteral("worktrees"), QJsonArray{worktreeWire(kRoot, QStringLiteral("main"))}}};
    HostWorkspacePosts recorder{&manager};
    QStringList &posts = recorder.posts;

    Fixture()
    {
        client.setState(HostClient::State::connected);
        link.setClient(&client);
        link.setRemote(RemoteProject{QUuid::createUuid(), kRoot});
        link.setHostPath(kRoot);
        link.setManager(&manager);
        client.answer = [this](const AnsweringClient::Sent &s) -> HostClient::Reply {
            if (s.method == QLatin1String("fs.list")) {
                const QString path = s.params.value(QStringLiteral("path")).toString();
                if (!folders.contains(path))
                    return {std::nullopt, HostClient::RequestError{Kind::host, "not a readable directory: " + path}};
                return {QJsonValue(QJsonObject{{QStringLiteral("entries"), folders.value(path)}}), std::nullopt};
            }
            if (s.method == QLatin1String("git.status"))
                return {QJsonValue(QJsonObject{{QStringLiteral("status"), git}}), std::nullopt};
            if (s.method == QLatin1String("worktrees.list"))
                return {QJsonValue(worktrees), std::nullopt};
            return {QJsonValue(QJsonObject()), std::nullopt};
        };
    }
    HostWorkspaceMirror *mirror() { return link.workspace(); }

    // Starts a load; the rows land in `into`, counted in `calls`.
    void start(const QStringList &expanded, HostWorkspaceMirror::Rows *into, int *calls, bool hideHidden = true,
               bool hideLibraries = true)
    {
        QSet<QString> absolute;
        for (const QString &folder : expanded)
            absolute.insert(kRoot + QLatin1Char('/') + folder);
        mirror()->loadFileRows(absolute, hideHidden, hideLibraries, [into, calls](const HostWorkspaceMirror::Rows &rows) {
            *into = rows;
            ++*calls;
        });
    }
    // A load waited for; "<pending>" when it never completed.
    QString load(const QStringList &expanded = {}, bool hideHidden = true, bool hideLibraries = true)
    {
        HostWorkspaceMirror::Rows rows;
        int calls = 0;
        start(expanded, &rows, &calls, hideHidden, hideLibraries);
        if (!QTest::qWaitFor([&calls] { return calls > 0; }, 2000))
            return QStringLiteral("<pending>");
        QTest::qWait(20);
        return calls == 1 ? hostRowsText(rows) : QStringLiteral("<completed %1 times>").arg(calls);
    }
    void event(const QJsonObject &payload) { link.receiveEvent(payload); }
    QStringList cached() const
    {
        QStringList keys = const_cast<Fixture *>(this)->link.workspace()->listings().keys();
        keys.sort();
        return keys;
    }
};
}

// The host workspace mirror's edge cases against a scripted host: the walk's passes and
// shared listings, filters, refused and lost listings, answers of an older connection,
// change events of this and other projects, git state compared by value, and the
// branch a status bar shows.
class HostWorkspaceMirrorEdgesTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // An empty cache with open folders two levels deep: each pass lists one more level,
    // the watch grows with it, and the one completion has every row. A second load asks
    // nothing.
    void walkListsOneLevelPerPass()
    {
        Fixture f;
        f.folders = {{QString(), QJsonArray{entry("a", true), entry("b", true), entry("top.txt")}},
                     {QStringLiteral("a"), QJsonArray{entry("c", true), entry("x.txt")}},
                     {QStringLiteral("a/c"), QJsonArray{entry("deep.txt")}},
                     {QStringLiteral("b"), QJsonArray{entry("y.txt")}}};
        const QStringList open{"a", "a/c", "b"};
        QCOMPARE(f.load(open), QStringLiteral("0:a/ 1:c/ 2:deep.txt 1:x.txt 0:b/ 1:y.txt 0:top.txt"));
        QCOMPARE(f.client.sentOf("fs.list"), (QStringList{"", "a", "b", "a/c"}));
        QCOMPARE(f.client.sentOf("fs.watch", "dirs"), (QStringList{"[]", "[,a,b]", "[,a,a/c,b]"}));
        QCOMPARE(f.client.sent.first().params,
                 (QJsonObject{{"project", kRoot}, {"dirs", QJsonArray{QString()}}}));
        const qsizetype sent = f.client.sent.size();
        QCOMPARE(f.load(open), QStringLiteral("0:a/ 1:c/ 2:deep.txt 1:x.txt 0:b/ 1:y.txt 0:top.txt"));
        QCOMPARE(f.client.sent.size(), sent);
        // A closed folder leaves the watch, and only then is the watch sent.
        QCOMPARE(f.load({"a", "a/c"}), QStringLiteral("0:a/ 1:c/ 2:deep.txt 1:x.txt 0:b/ 0:top.txt"));
        QCOMPARE(f.client.sentOf("fs.watch", "dirs").last(), QStringLiteral("[,a,a/c]"));
        QCOMPARE(f.client.sent.size(), sent + 1);
    }

    // Two loads at once that miss the same folder send one "fs.list"; both complete.
    void twoLoadsShareOneListing()
    {
        Fixture f;
        f.folders = {{QString(), QJsonArray{entry("one.txt")}}};
        f.client.hold = true;
        HostWorkspaceMirror::Rows first, second;
        int firstCalls = 0, secondCalls = 0;
        f.start({}, &first, &firstCalls);
        f.start({}, &second, &secondCalls);
        QCOMPARE(f.client.sentOf("fs.list"), QStringList{""});
        f.client.release();
        QTRY_VERIFY(firstCalls == 1 && secondCalls == 1);
        QCOMPARE(hostRowsText(first), QStringLiteral("0:one.txt"));
        QCOMPARE(hostRowsText(second), QStringLiteral("0:one.txt"));
    }

    // Either filter changed empties the cache before the walk; a listing made with the
    // old filters that arrives after the change is asked again rather than shown.
    void filterChange_data()
    {
        QTest::addColumn<bool>("hideHidden");
        QTest::addColumn<bool>("hideLibraries");
        QTest::addColumn<bool>("inFlight");
        QTest::newRow("hidden files shown") << false << true << false;
        QTest::newRow("libraries shown") << true << false << false;
        QTest::newRow("changed while the listing is on its way") << false << true << true;
    }
    void filterChange()
    {
        QFETCH(bool, hideHidden);
        QFETCH(bool, hideLibraries);
        QFETCH(bool, inFlight);
        Fixture f;
        f.folders = {{QString(), QJsonArray{entry("seen.txt")}}};
        HostWorkspaceMirror::Rows before, after;
        int beforeCalls = 0, afterCalls = 0;
        f.client.hold = inFlight;
        f.start({}, &before, &beforeCalls);
        if (!inFlight)
            QTRY_COMPARE(beforeCalls, 1);
        // The host's answer depends on the filters the request carried.
        f.client.answer = [&f, inner = f.client.answer](const AnsweringClient::Sent &s) {
            if (s.method == QLatin1String("fs.list") && !s.params.value("hide_hidden").toBool())
                return HostClient::Reply{QJsonValue(QJsonObject{{"entries", QJsonArray{entry(".hidden"), entry("seen.txt")}}}),
                                         std::nullopt};
            if (s.method == QLatin1String("fs.list") && !s.params.value("hide_libraries").toBool())
                return HostClient::Reply{QJsonValue(QJsonObject{{"entries", QJsonArray{entry("node_modules", true), entry("seen.txt")}}}),
                                         std::nullopt};
            return inner(s);
        };
        f.start({}, &after, &afterCalls, hideHidden, hideLibraries);
        f.client.release();
        QTRY_COMPARE(afterCalls, 1);
        QTest::qWait(20);
        QCOMPARE(f.client.sentOf("fs.list", "hide_hidden"), (QStringList{"true", hideHidden ? "true" : "false"}));
        QCOMPARE(f.client.sentOf("fs.list", "hide_libraries"),
                 (QStringList{"true", hideLibraries ? "true" : "false"}));
        const QString expected = hideHidden ? QStringLiteral("0:node_modules/ 0:seen.txt") : QStringLiteral("0:.hidden 0:seen.txt");
        QCOMPARE(hostRowsText(after), expected);
        // A load overtaken by a filter change ends with none instead of undoing the change.
        QCOMPARE(beforeCalls, 1);
        QCOMPARE(hostRowsText(before), inFlight ? QStringLiteral("<none>") : QStringLiteral("0:seen.txt"));
    }

    // A folder the host refuses shows empty and is not asked again until a change names
    // it; one lost on the way makes the load complete with none, and the next load asks.
    void listingFailures_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("rows");
        QTest::addColumn<int>("listsOnReload");
        QTest::newRow("refused by the host") << int(Kind::host) << "0:locked/" << 0;
        QTest::newRow("offline") << int(Kind::offline) << "<none>" << 1;
        QTest::newRow("timed out") << int(Kind::timedOut) << "<none>" << 1;
        QTest::newRow("malformed") << int(Kind::malformed) << "<none>" << 1;
    }
    void listingFailures()
    {
        QFETCH(int, kind);
        QFETCH(QString, rows);
        QFETCH(int, listsOnReload);
        Fixture f;
        f.folders = {{QString(), QJsonArray{entry("locked", true)}}};
        const auto inner = f.client.answer;
        f.client.answer = [&](const AnsweringClient::Sent &s) {
            if (s.method == QLatin1String("fs.list") && s.params.value("path").toString() == QLatin1String("locked"))
                return HostClient::Reply{std::nullopt, HostClient::RequestError{Kind(kind), QStringLiteral("no")}};
            return inner(s);
        };
        QCOMPARE(f.load({"locked"}), rows);
        QCOMPARE(f.client.sentOf("fs.list"), (QStringList{"", "locked"}));
        f.load({"locked"});
        QCOMPARE(f.client.sentOf("fs.list").size(), 2 + listsOnReload);
        // A change naming the folder asks the host again.
        f.event({{"event", "fs.changed"}, {"project", kRoot}, {"dirs", QJsonArray{"locked"}}});
        f.load({"locked"});
        QCOMPARE(f.client.sentOf("fs.list").last(), QStringLiteral("locked"));
        QCOMPARE(f.client.sentOf("fs.list").size(), 3 + listsOnReload);
    }

    // Answers sent before the connection dropped arrive after it came back: dropped,
    // nothing cached, their load never completes; the next load asks afresh and sends
    // the watch again. A resync drops the cache, asks for git state and posts "files".
    void olderConnectionsAnswersAreDropped()
    {
        Fixture f;
        f.folders = {{QString(), QJsonArray{entry("a.txt")}}};
        f.client.hold = true;
        HostWorkspaceMirror::Rows stale;
        int staleCalls = 0;
        f.start({}, &stale, &staleCalls);
        f.link.workspace()->connectionLost();
        QCOMPARE(f.mirror()->watching(), std::nullopt);
        f.client.release();
        QTest::qWait(50);
        QCOMPARE(staleCalls, 0);
        QVERIFY(f.cached().isEmpty());
        QCOMPARE(f.load(), QStringLiteral("0:a.txt"));
        QCOMPARE(f.client.methods(), (QStringList{"fs.watch", "fs.list", "fs.watch", "fs.list"}));

        // Without a connection nothing is asked and the load completes with none at once.
        f.client.setState(HostClient::State::offline);
        QCOMPARE(f.load(), QStringLiteral("<none>"));
        QCOMPARE(f.client.sent.size(), 4);
        f.client.setState(HostClient::State::connected);

        f.posts.clear();
        f.mirror()->resynced();
        QCOMPARE(f.posts, QStringList{"files"});
        QVERIFY(f.cached().isEmpty());
        QCOMPARE(f.client.methods().mid(4), (QStringList{"git.status", "worktrees.list"}));
        QTRY_COMPARE(f.posts, (QStringList{"files", "git", "worktrees"}));
        QCOMPARE(f.load(), QStringLiteral("0:a.txt"));
        QCOMPARE(f.client.methods().mid(6), (QStringList{"fs.watch", "fs.list"}));
    }

    // "fs.changed" drops exactly the folders it names and posts their host paths; one
    // for another project, without the project or before the host path is known changes
    // nothing.
    void filesChanged_data()
    {
        QTest::addColumn<QJsonObject>("event");
        QTest::addColumn<bool>("hostPathKnown");
        QTest::addColumn<QStringList>("posts");
        QTest::addColumn<QStringList>("cached");
        const QJsonObject base{{"event", "fs.changed"}, {"project", kRoot}};
        const auto with = [&base](const QJsonValue &dirs) {
            QJsonObject event = base;
            event.insert("dirs", dirs);
            return event;
        };
        QTest::newRow("the project folder") << with(QJsonArray{""}) << true << QStringList{"files:/h/app"}
                                            << QStringList{"a"};
        QTest::newRow("a subfolder") << with(QJsonArray{"a"}) << true << QStringList{"files:/h/app/a"}
                                     << QStringList{""};
        QTest::newRow("both, in their order") << with(QJsonArray{"a", ""}) << true
                                              << QStringList{"files:/h/app/a,/h/app"} << QStringList{};
        QTest::newRow("no folders named") << base << true << QStringList{"files:"} << QStringList{"", "a"};
        QTest::newRow("another project") << QJsonObject{{"event", "fs.changed"}, {"project", "/h/other"}, {"dirs", QJsonArray{""}}}
                                         << true << QStringList{} << QStringList{"", "a"};
        QTest::newRow("no project") << QJsonObject{{"event", "fs.changed"}, {"dirs", QJsonArray{""}}} << true
                                    << QStringList{} << QStringList{"", "a"};
        QTest::newRow("host path not known yet") << with(QJsonArray{""}) << false << QStringList{}
                                                 << QStringList{"", "a"};
    }
    void filesChanged()
    {
        QFETCH(QJsonObject, event);
        QFETCH(bool, hostPathKnown);
        QFETCH(QStringList, posts);
        QFETCH(QStringList, cached);
        Fixture f;
        f.folders = {{QString(), QJsonArray{entry("a", true)}}, {QStringLiteral("a"), QJsonArray{entry("b.txt")}}};
        QCOMPARE(f.load({"a"}), QStringLiteral("0:a/ 1:b.txt"));
        if (!hostPathKnown)
            f.link.setHostPath(std::nullopt);
        f.posts.clear();
        QVERIFY(f.mirror()->handle(QStringLiteral("fs.changed"), event));
        QCOMPARE(f.posts, posts);
        QCOMPARE(f.cached(), cached);
        // Listing the dropped folders again keeps the watch as it was: a folder below a
        // dropped one is still shown, so the watch never loses it in between.
        f.link.setHostPath(kRoot);
        const QStringList watches = f.client.sentOf("fs.watch", "dirs");
        QCOMPARE(f.load({"a"}), QStringLiteral("0:a/ 1:b.txt"));
        QCOMPARE(f.client.sentOf("fs.watch", "dirs"), watches);
        QCOMPARE(watches.last(), QStringLiteral("[,a]"));
    }

    // Git state is compared by value: only a change posts, also right after a resync;
    // a status the wire record rejects, and other projects' events, are ignored.
    void gitStateByValue()
    {
        Fixture f;
        HostWorkspaceMirror *mirror = f.mirror();
        const auto gitEvent = [](const QJsonValue &status, const QString &project = kRoot) {
            return QJsonObject{{"event", "git.changed"}, {"project", project}, {"status", status}};
        };
        f.event(gitEvent(summary(QStringLiteral("main"), 1).wire()));
        f.event(gitEvent(summary(QStringLiteral("main"), 1).wire()));
        QCOMPARE(f.posts, QStringList{"git"});
        QCOMPARE(mirror->gitStatus()->modified, 1);
        f.event(gitEvent(QJsonObject{{"branch", "x"}})); // no "is_repo": rejected
        f.event(gitEvent(summary(QStringLiteral("other")).wire(), QStringLiteral("/h/other")));
        QCOMPARE(f.posts, QStringList{"git"});
        QCOMPARE(mirror->gitStatus()->branch, std::optional<QString>("main"));

        // After a resync the host's answer posts only when it differs from the kept state.
        f.git = summary(QStringLiteral("main"), 1).wire();
        f.posts.clear();
        mirror->resynced();
        QTRY_VERIFY(f.posts.contains("worktrees"));
        QTest::qWait(20);
        QCOMPARE(f.posts, (QStringList{"files", "worktrees"}));
        f.git = summary(QStringLiteral("main"), 2).wire();
        mirror->refresh();
        QTRY_COMPARE(f.posts, (QStringList{"files", "worktrees", "git"}));
        mirror->refresh();
        QTest::qWait(50);
        QCOMPARE(f.posts, (QStringList{"files", "worktrees", "git"}));
        QVERIFY(!mirror->handle(QStringLiteral("session.added"), gitEvent(QJsonObject())));
    }

    // The worktrees payload: rejected elements are skipped, a missing "is_repo" follows
    // the list, and an equal list with another flag still posts.
    void worktreesByValue()
    {
        Fixture f;
        HostWorkspaceMirror *mirror = f.mirror();
        const auto changed = [](const QJsonObject &fields) {
            QJsonObject event = fields;
            event.insert("event", "worktrees.changed");
            event.insert("project", kRoot);
            return event;
        };
        f.event(changed({{"worktrees", QJsonArray{}}}));
        QCOMPARE(f.posts, QStringList{"worktrees"});
        QCOMPARE(mirror->isRepo(), false);
        QCOMPARE(mirror->worktrees(), std::optional<QList<HostWorktreeInfo>>(QList<HostWorktreeInfo>{}));
        f.event(changed({{"worktrees", QJsonArray{}}, {"is_repo", false}}));
        QCOMPARE(f.posts.size(), 1);
        f.event(changed({{"worktrees", QJsonArray{}}, {"is_repo", true}}));
        QCOMPARE(f.posts.size(), 2);
        QCOMPARE(mirror->isRepo(), true);
        const QJsonArray list{worktreeWire(kRoot, "main"), QJsonObject{{"branch", "no-path"}}, "text",
                              worktreeWire("/h/app-feat", "quorvane/feat")};
        f.event(changed({{"worktrees", list}}));
        QCOMPARE(f.posts.size(), 3);
        QCOMPARE(mirror->worktrees()->size(), 2);
        QCOMPARE(mirror->worktrees()->last().branch, QStringLiteral("quorvane/feat"));
        QCOMPARE(mirror->isRepo(), true); // a non-empty list without the flag
        f.event(changed({{"worktrees", list}, {"is_repo", true}}));
        QCOMPARE(f.posts.size(), 3);
    }

    // The status bar's branch: the worktree's, "detached" for one without a branch, else
    // the project's, and none without git status or outside a repository.
    void branchForWorktree_data()
    {
        QTest::addColumn<bool>("withWorktrees");
        QTest::addColumn<int>("git"); // 0 none, 1 on "main", 2 detached, 3 not a repository
        QTest::addColumn<QString>("path"); // empty: no path
        QTest::addColumn<QString>("branch"); // "<none>" for none
        QTest::newRow("a listed worktree") << true << 1 << "/h/app-feat" << "quorvane/feat";
        QTest::newRow("a listed worktree without branch") << true << 1 << "/h/app-det" << "detached";
        QTest::newRow("a path not in the list: the project's") << true << 1 << "/elsewhere" << "main";
        QTest::newRow("no path: the project's") << true << 1 << "" << "main";
        QTest::newRow("no list yet: the project's") << false << 1 << "/h/app-feat" << "main";
        QTest::newRow("project on a detached HEAD") << true << 2 << "/elsewhere" << "detached";
        QTest::newRow("no git status") << true << 0 << "/elsewhere" << "<none>";
        QTest::newRow("listed even without git status") << true << 0 << "/h/app-feat" << "quorvane/feat";
        QTest::newRow("not a repository") << false << 3 << "" << "<none>";
    }
    void branchForWorktree()
    {
        QFETCH(bool, withWorktrees);
        QFETCH(int, git);
        QFETCH(QString, path);
        QFETCH(QString, branch);
        Fixture f;
        HostWorkspaceMirror *mirror = f.mirror();
        if (withWorktrees)
            mirror->applyWorktrees({{"worktrees", QJsonArray{worktreeWire(kRoot, "main"), worktreeWire("/h/app-feat", "quorvane/feat"),
                                                              worktreeWire("/h/app-det", "")}}});
        if (git == 1)
            mirror->applyGit(summary(QStringLiteral("main")));
        else if (git == 2)
            mirror->applyGit(summary(std::nullopt));
        else if (git == 3)
            mirror->applyGit(summary(std::nullopt, 0, false));
        const std::optional<QString> given = path.isEmpty() ? std::nullopt : std::optional<QString>(path);
        QCOMPARE(mirror->branchForWorktree(given).value_or(QStringLiteral("<none>")), branch);
    }
};

QRVN_TEST(HostWorkspaceMirrorEdgesTest)
} // namespace TestFile_HostWorkspaceMirrorEdgesTest

#include "HostWorkspaceMirrorEdgesTest.moc"
