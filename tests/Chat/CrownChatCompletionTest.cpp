/*
 * Drives the crown chat's "/" and "@" completion through real key events and checks the menu, the
 * message field and what reaches the host. HostCrown puts a view and its session in front of a
 * RecordingLink, which keeps the requests so that a test can answer them late, out of order or
 * with an error. A typed character goes to the view, which asks the link or waits for its search
 * timer; the answer then fills the rows that rows() reads back. fire() ends that wait early. The
 * last tests replace the host's lists with local folders, a local repository and a link that is
 * offline.
 */
#include "Agent/Providers/AgentRegistry.h"
#include "Chat/ChatCompletionSources.h"
#include "ChatCompletionMenuView.h"
#include "ChatComposer.h"
#include "CrownChatView.h"
#include "GitRepoFixture.h"
#include "Remote/HostProjectLink.h"
#include "Session.h"
#include "TestHome.h"
#include "CompletionItems.h"
#include "TestRegistry.h"

#include <QLabel>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

namespace TestFile_CrownChatCompletionTest {
namespace {

using CompletionItems::files;

using Answer = HostProjectLink::Result<QList<ChatCompletionItem>>;
using Completion = std::function<void(const Answer &)>;

// For "ship" the title is "/ship", the subtitle "SHIP" and the inserted text "/ship " with a blank
// at the end.
QList<ChatCompletionItem> commands(const QStringList &names)
{
    QList<ChatCompletionItem> items;
    for (const QString &name : names)
        items.append({ChatCompletionItem::Kind::userCommand, QLatin1Char('/') + name, name.toUpper(),
                      QLatin1Char('/') + name + QLatin1Char(' ')});
    return items;
}

// A good answer has a list and no error; a failed one is written the other way round, with
// std::nullopt for the list.
Answer ok(const QList<ChatCompletionItem> &items)
{
    return {items, std::nullopt};
}

// A host link that records the composer's requests and answers them when the test says,
// or at once with its lists when `answerAtOnce` is set.
class RecordingLink : public HostProjectLink
{
public:
    // One searchFiles() call. The completion is kept with its query so that a test can answer any
    // search, in any order, even more than once.
    struct Search
    {
        QString query;
        int limit;
        Completion completion;
    };
    QList<Completion> commandRequests;
    QList<Search> searches;
    QStringList sent;
    // Answers come from inside the request itself, before it returns. The request is recorded all
    // the same, so the counts hold in both modes.
    bool answerAtOnce = false;
    QList<ChatCompletionItem> commandList;
    QList<ChatCompletionItem> fileList;

    void listCommands(Session *, Completion completion) override
    {
        // The completion has to be called before the line below moves it into the list.
        if (answerAtOnce)
            completion(ok(commandList));
        commandRequests << std::move(completion);
    }
    void searchFiles(const QString &query, Session *, int limit, Completion completion) override
    {
        if (answerAtOnce)
            completion(ok(fileList));
        searches.append({query, limit, std::move(completion)});
    }
    // Keeps what the composer sends. A submitted text gets a return sign at its end, so a test can
    // tell it from one that is only typed in. The result is 1 for the first text and grows by one
    // with each.
    qint64 send(const QUuid &, const QString &text, bool submit) override
    {
        sent << text + (submit ? QStringLiteral("\u23CE") : QString());
        return sent.size();
    }
    QStringList queries() const
    {
        QStringList out;
        for (const Search &search : searches)
            out << search.query;
        return out;
    }
};

// A crown whose session lives on a host, behind a recording link, with the test's timer
// for the host search delay.
struct HostCrown
{
    // The order of the members matters: they are destroyed from the last to the first, so the view
    // goes before the session it points to, and the session before the link it is bound to.
    RecordingLink link;
    Session session{QStringLiteral("crown"), std::nullopt, AgentRegistry::provider(QStringLiteral("claude"))};
    QTimer *timer = new QTimer;
    std::unique_ptr<CrownChatView> view;

    explicit HostCrown(const std::optional<ChatCompletionPaths> &paths = std::nullopt)
    {
        // The path, the role and the binding are set before the view is built, so it has a host
        // session from its first moment.
        link.setHostPath(QStringLiteral("/host/proj"));
        session.setRole(SessionRole::orchestrator);
        session.setHostBinding(HostSessionBinding{&link});
        view = std::make_unique<CrownChatView>(&session, paths);
        view->setHostFileSearchTimer(timer);
        view->resize(700, 500);
        // A child widget's isVisible() is false as long as its window is hidden, so the checks on
        // the menu need the view shown.
        view->show();
    }
    ChatInputTextView *input() const { return view->inputView(); }
    void type(const QString &text) { QTest::keyClicks(input(), text); }
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) { QTest::keyClick(input(), key, modifiers); }
    // The menu's titles from top to bottom, with ">" before the selected one, so one comparison
    // covers the content, the order and the selection.
    QStringList rows() const
    {
        QStringList out;
        for (const ChatCompletionController::Row &row : view->completionMenu()->shownRows())
            out << (row.isSelected ? QStringLiteral(">") : QString()) + row.item.title;
        return out;
    }
    // Tells whether a completion is under way, not whether the menu can be seen: with no rows it
    // is open and hidden at once.
    bool menuOpen() const { return view->chatInputCompletionOpen(); }
};

// Runs the pending host search now, as the delay's end would.
bool fire(QTimer *timer)
{
    // False without a pending search, so QVERIFY(fire(...)) also proves that one was waiting.
    if (!timer->isActive())
        return false;
    // start(0) also changes the timer's interval, so a check of the delay has to come before
    // fire(). A single-shot timer stops itself before it signals its timeout, so once the wait
    // ends the search has gone out; a repeating timer would keep the wait going until it gave up.
    timer->start(0);
    return QTest::qWaitFor([timer] { return !timer->isActive(); });
}

struct Key
{
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
};

} // namespace


// The tests share no state: each builds its own session, link or view. A slot whose name ends in
// _data supplies the rows for the slot of the same name without it.
class CrownChatCompletionTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // "/" loads the host's commands; letters only refilter; deleting the "/" closes, and
    // a new "/" loads again while showing the last list at once.
    void hostCommandsLoadOncePerOpening()
    {
        HostCrown crown;
        crown.type(QStringLiteral("/"));
        QCOMPARE(crown.link.commandRequests.size(), 1);
        QVERIFY(crown.menuOpen());
        // The request is still unanswered, so there is nothing to show yet.
        QVERIFY(crown.view->completionMenu()->isHidden());
        crown.link.commandRequests.first()(ok(commands({"alpha", "beta", "gamma"})));
        QCOMPARE(crown.rows(), (QStringList{">/alpha", "/beta", "/gamma"}));
        QVERIFY(crown.view->completionMenu()->isVisible());
        crown.type(QStringLiteral("ga"));
        QCOMPARE(crown.rows(), QStringList{">/gamma"});
        QCOMPARE(crown.link.commandRequests.size(), 1);
        QVERIFY(crown.link.searches.isEmpty());
        // Takes away "a", "g" and then the "/" itself.
        for (int i = 0; i < 3; ++i)
            crown.key(Qt::Key_Backspace);
        QVERIFY(!crown.menuOpen());
        QVERIFY(crown.view->completionMenu()->isHidden());
        crown.type(QStringLiteral("/"));
        QCOMPARE(crown.link.commandRequests.size(), 2);
        // These rows are from the first answer, as the second request has none yet.
        QCOMPARE(crown.rows(), (QStringList{">/alpha", "/beta", "/gamma"}));
        // A failed answer keeps what the menu shows.
        crown.link.commandRequests.last()({std::nullopt, HostClient::RequestError{}});
        QCOMPARE(crown.rows(), (QStringList{">/alpha", "/beta", "/gamma"}));
    }

    // "@" searches the host at once with ""; two quick letters search once, after the
    // delay, for both; the same query is not searched twice in a row, so retyping the
    // second letter leaves the one-letter search pending, and its answer is filtered with
    // the two letters.
    void hostFileSearchWaitsForAPause()
    {
        HostCrown crown;
        crown.type(QStringLiteral("@"));
        QCOMPARE(crown.link.queries(), QStringList{""});
        QCOMPARE(crown.link.searches.first().limit, CrownChatView::kHostFileSearchLimit);
        // The empty query didn't go through the delay.
        QVERIFY(!crown.timer->isActive());
        crown.type(QStringLiteral("ab"));
        QCOMPARE(crown.link.queries(), QStringList{""});
        QVERIFY(crown.timer->isActive());
        QCOMPARE(crown.timer->interval(), CrownChatView::kHostFileSearchDelayMs);
        QVERIFY(fire(crown.timer));
        QCOMPARE(crown.link.queries(), (QStringList{"", "ab"}));
        QCOMPARE(crown.view->hostFileQuery(), QStringLiteral("ab"));

        // "a" differs from the last searched "ab", so a new search is set to wait.
        crown.key(Qt::Key_Backspace);
        QVERIFY(crown.timer->isActive());
        // The query is "ab" again, which was the last one searched. That neither starts a search
        // nor stops the waiting one, so the host is asked for "a".
        crown.type(QStringLiteral("b"));
        QVERIFY(crown.timer->isActive());
        QVERIFY(fire(crown.timer));
        QCOMPARE(crown.link.queries(), (QStringList{"", "ab", "a"}));
        crown.link.searches.last().completion(ok(files({"a.txt", "ab.txt", "lab.c"})));
        // "a.txt" lacks "ab" and drops out. "ab.txt" begins with it and leads; "lab.c" only
        // contains it.
        QCOMPARE(crown.rows(), (QStringList{">ab.txt", "lab.c"}));
    }

    // Only the answer of the latest search is applied.
    void lateAnswersAreDropped()
    {
        HostCrown crown;
        crown.type(QStringLiteral("@a"));
        QVERIFY(fire(crown.timer));
        crown.type(QStringLiteral("b"));
        QVERIFY(fire(crown.timer));
        QCOMPARE(crown.link.queries(), (QStringList{"", "a", "ab"}));
        // The name contains "ab", so the filter would let it through: the empty menu shows that
        // the answer itself was dropped.
        crown.link.searches.at(1).completion(ok(files({"ab-from-a.txt"})));
        QCOMPARE(crown.rows(), QStringList{});
        crown.link.searches.at(2).completion(ok(files({"ab.txt", "cab.txt"})));
        QCOMPARE(crown.rows(), (QStringList{">ab.txt", "cab.txt"}));
        // Had this oldest answer been applied, the menu would now be empty, since "zz.txt" doesn't
        // match "ab".
        crown.link.searches.at(0).completion(ok(files({"zz.txt"})));
        QCOMPARE(crown.rows(), (QStringList{">ab.txt", "cab.txt"}));
        // Nor after the view is gone.
        const Completion late = crown.link.searches.at(2).completion;
        crown.view.reset();
        // The completion outlives the view, so it has to notice that the view is gone rather than
        // use it.
        late(ok(files({"x"})));
    }

    // Closing the menu before the delay ends cancels the search, and forgets the last one.
    void closingCancelsThePendingSearch()
    {
        HostCrown crown;
        crown.type(QStringLiteral("@a"));
        QVERIFY(crown.timer->isActive());
        // A blank ends the mention.
        crown.type(QStringLiteral(" "));
        QVERIFY(!crown.menuOpen());
        QVERIFY(!crown.timer->isActive());
        QCOMPARE(crown.view->hostFileQuery(), std::nullopt);
        // Waits past the real delay with events running, so a timer that was still going would
        // send its search here.
        QTest::qWait(CrownChatView::kHostFileSearchDelayMs + 50);
        QCOMPARE(crown.link.queries(), QStringList{""});
        // The next "@" searches at once again, the empty query included.
        crown.type(QStringLiteral("@"));
        // The empty query goes out twice in a row only because closing forgot the last one;
        // otherwise the repeat would be skipped.
        QCOMPARE(crown.link.queries(), (QStringList{"", ""}));
    }

    void keys_data()
    {
        // A row gives the text to type, the keys pressed after it, and then the field and the sent
        // texts expected at the end.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QList<Key>>("keys");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QStringList>("sent");
        const Key ret{Qt::Key_Return, Qt::NoModifier};
        const Key down{Qt::Key_Down, Qt::NoModifier};
        const Key up{Qt::Key_Up, Qt::NoModifier};
        QTest::newRow("Tab accepts a command") << "/co" << QList<Key>{{Qt::Key_Tab, Qt::NoModifier}} << "/compact "
                                               << QStringList{};
        QTest::newRow("Down then Return accepts the second")
            << "/" << QList<Key>{down, ret} << "/compact " << QStringList{};
        // Four Downs on three rows and then five Ups: a selection that wrapped around would end on
        // "/model", one that stops at the ends is on "/clear". Right accepts as Tab does.
        QTest::newRow("Down stops at the last, Up at the first")
            << "/" << QList<Key>{down, down, down, down, up, up, up, up, up, {Qt::Key_Right, Qt::NoModifier}}
            << "/clear " << QStringList{};
        // "main.c" is last in the list but begins with "ma", so it comes before the two paths that
        // only contain it.
        QTest::newRow("keypad Enter accepts a file")
            << "see @ma" << QList<Key>{{Qt::Key_Enter, Qt::KeypadModifier}} << "see @main.c " << QStringList{};
        QTest::newRow("a path that contains the query comes second")
            << "see @ma" << QList<Key>{down, {Qt::Key_Tab, Qt::NoModifier}} << "see @docs/manual.md " << QStringList{};
        // With the menu closed by Escape, Return no longer accepts "/compact" but sends what was
        // typed.
        QTest::newRow("Escape closes and keeps the text")
            << "/co" << QList<Key>{{Qt::Key_Escape, Qt::NoModifier}, ret} << "" << QStringList{"/co\u23CE"};
        QTest::newRow("Return without a match closes without sending, the next Return sends")
            << "/zz" << QList<Key>{ret} << "/zz" << QStringList{};
        QTest::newRow("the second Return sends") << "/zz" << QList<Key>{ret, ret} << "" << QStringList{"/zz\u23CE"};
        // Home puts the cursor before the "@", outside the mention.
        QTest::newRow("Home leaves the mention: the menu closes, Return sends")
            << "see @ma" << QList<Key>{{Qt::Key_Home, Qt::NoModifier}, ret} << "" << QStringList{"see @ma\u23CE"};
        // The cursor is now between "m" and "a", so the query is "m". Accepting replaces only
        // "@m", and the "a" behind the cursor stays.
        QTest::newRow("Left within the query keeps the menu on the shorter query")
            << "see @ma" << QList<Key>{{Qt::Key_Left, Qt::NoModifier}, {Qt::Key_Tab, Qt::NoModifier}}
            << "see @main.c a" << QStringList{};
        // Shift+Return doesn't accept the selected row, and the line break ends the command word.
        QTest::newRow("Shift+Return breaks the line in the menu")
            << "/co" << QList<Key>{{Qt::Key_Return, Qt::ShiftModifier}} << "/co\n" << QStringList{};
    }
    void keys()
    {
        QFETCH(QString, typed);
        QFETCH(QList<Key>, keys);
        QFETCH(QString, field);
        QFETCH(QStringList, sent);
        HostCrown crown;
        // Has to be set before the typing, as "/" and "@" ask for their lists during the key
        // press. The rows for "@ma" come from the answer to the empty query, filtered with "ma",
        // so no test timer has to fire.
        crown.link.answerAtOnce = true;
        crown.link.commandList = commands({"clear", "compact", "model"});
        crown.link.fileList = files({"docs/manual.md", "src/main.c", "main.c"});
        crown.type(typed);
        for (const Key &k : keys)
            crown.key(k.key, k.modifiers);
        QCOMPARE(crown.input()->toPlainText(), field);
        // For the rows that accept an item this list is empty, which proves that the accepting key
        // didn't send the message too.
        QCOMPARE(crown.link.sent, sent);
        // After an acceptance, Escape or a blank the menu is closed and shows nothing.
        QVERIFY(!crown.menuOpen());
        QVERIFY(crown.view->completionMenu()->isHidden());
    }

    // An accepted file mention in the middle of the text replaces the "@" and what was
    // typed after it, and the text after the cursor stays.
    void acceptanceInsideTheText()
    {
        HostCrown crown;
        crown.link.answerAtOnce = true;
        crown.link.fileList = files({"src/main.c"});
        crown.input()->setPlainText(QStringLiteral("look at  please"));
        QTextCursor cursor = crown.input()->textCursor();
        // Between the two blanks: "look at " is 8 characters long.
        cursor.setPosition(8);
        crown.input()->setTextCursor(cursor);
        crown.type(QStringLiteral("@sr"));
        QCOMPARE(crown.rows(), QStringList{">src/main.c"});
        crown.key(Qt::Key_Tab);
        QCOMPARE(crown.input()->toPlainText(), QStringLiteral("look at @src/main.c  please"));
        // The mention began at 8, and "@src/main.c " with its blank is 12 characters long, so the
        // cursor stands at 20, before the blank that was already there.
        QCOMPARE(crown.input()->textCursor().position(), 20);
        QVERIFY(crown.view->sendButton()->isEnabled());
    }

    // A row shows the line breaks, other controls and direction marks of a name and a
    // description written out; the item, and what accepting it puts in the field, keep
    // the name as it is.
    void rowsShowControlsWrittenOut_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<QString>("shownTitle");
        QTest::addColumn<QString>("shownSubtitle");
        QTest::newRow("a line feed in a file name") << "docs/a\nb.md" << "" << "docs/a\\nb.md" << "";
        QTest::newRow("a direction override in a file name")
            << "src/\u202Egnp.exe" << "" << "src/\\u202Egnp.exe" << "";
        // The name holds a backslash and an "n", not a line feed. Doubling the backslash keeps it
        // apart from the first row, where a real line feed is shown as a backslash and "n".
        QTest::newRow("a file name's backslash doubled") << "src/a\\nb" << "" << "src/a\\\\nb" << "";
        // Carriage return and line feed are written out one by one, not as a single break.
        QTest::newRow("a command whose description turns around")
            << "/ship\u2067" << "Ship \u202Eit\r\nnow" << "/ship\\u2067" << "Ship \\u202Eit\\r\\nnow";
        QTest::newRow("plain names stay as they are") << "src/main.c" << "" << "src/main.c" << "";
    }
    void rowsShowControlsWrittenOut()
    {
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        QFETCH(QString, shownTitle);
        QFETCH(QString, shownSubtitle);
        // The row's title decides the kind: with a "/" in front it is a command, otherwise a file
        // that gets "@" before its inserted text.
        const bool command = title.startsWith('/');
        const ChatCompletionItem item{command ? ChatCompletionItem::Kind::userCommand : ChatCompletionItem::Kind::file,
                                      title, subtitle, (command ? QString() : QStringLiteral("@")) + title + ' '};
        HostCrown crown;
        crown.link.answerAtOnce = true;
        // Both lists hold the item; the character typed below picks the one that is used.
        crown.link.commandList = {item};
        crown.link.fileList = {item};
        crown.type(command ? QStringLiteral("/") : QStringLiteral("@"));
        QCOMPARE(crown.view->completionMenu()->shownRows().size(), 1);
        QCOMPARE(crown.view->completionMenu()->shownRows().first().item, item);
        const auto shown = [&](const QString &name) {
            const QList<QLabel *> labels = crown.view->completionMenu()->findChildren<QLabel *>(name);
            // With no such label, or several, the text tells their number, so the comparison fails
            // with a readable reason instead of reading a missing label.
            return labels.size() == 1 ? labels.first()->text() : QStringLiteral("%1 labels").arg(labels.size());
        };
        QCOMPARE(shown(QStringLiteral("completionTitle")), shownTitle);
        QCOMPARE(shown(QStringLiteral("completionSubtitle")), shownSubtitle);
        crown.key(Qt::Key_Tab);
        QCOMPARE(crown.input()->toPlainText(), item.insertText);
    }

    // The menu stands above the message field, as wide as it, 6 points above its top,
    // also after the field grew.
    void menuSitsAboveTheField()
    {
        HostCrown crown;
        crown.link.answerAtOnce = true;
        crown.link.commandList = commands({"a", "b", "c"});
        // True when the menu has its place and the height for that many rows: 8 + 3 * 22 = 74 for
        // three, 30 for one.
        const auto placed = [&](int rows) {
            ChatCompletionMenuView *menu = crown.view->completionMenu();
            // The field may sit inside other widgets, so its corner is mapped to the view's
            // coordinates before it is compared with the menu's.
            const QRect field(crown.input()->mapTo(crown.view.get(), QPoint(0, 0)), crown.input()->size());
            return menu->isVisible() && menu->geometry().left() == field.left() && menu->width() == field.width()
                && menu->geometry().bottom() + 1 == field.top() - CrownChatView::kCompletionMenuGap
                && menu->height() == 8 + rows * 22;
        };
        crown.type(QStringLiteral("/"));
        // Tried again until it holds, as the layout may settle only once events have run.
        QTRY_VERIFY(placed(3));
        const int oneLine = crown.view->inputHeight();
        crown.input()->setPlainText(QStringLiteral("/\n\n\n"));
        QTextCursor cursor = crown.input()->textCursor();
        // Right after the "/", so that the "b" typed next makes the query "/b" on the first of
        // four lines. One command matches it, hence the single row below.
        cursor.setPosition(1);
        crown.input()->setTextCursor(cursor);
        crown.type(QStringLiteral("b"));
        QVERIFY(crown.view->inputHeight() > oneLine);
        QTRY_VERIFY(placed(1));
    }

    // Given completion paths, a host session's menus load here: the command list from
    // those folders; an "@" query that changes still searches the host.
    void givenPathsLoadLocally()
    {
        const QString folder = TestHome::makeDir(QStringLiteral("given-commands"));
        // The command's name comes from the file name, "zebra" from "zebra.md".
        QVERIFY(GitRepoFixture::writeFile(folder + QStringLiteral("/zebra.md"), "---\ndescription: Stripes\n---\n"));
        HostCrown crown(ChatCompletionPaths{folder + QStringLiteral("/none"), folder, std::nullopt});
        crown.type(QStringLiteral("/ze"));
        // Waits, as the list may arrive after the typing.
        QTRY_COMPARE(crown.rows(), QStringList{">/zebra"});
        QVERIFY(crown.link.commandRequests.isEmpty());
        crown.input()->clear();
        crown.type(QStringLiteral("@"));
        // Unlike a host session without given paths, the bare "@" sends nothing to the host; only
        // the changed query "x" does.
        QVERIFY(crown.link.searches.isEmpty());
        crown.type(QStringLiteral("x"));
        QVERIFY(fire(crown.timer));
        QCOMPARE(crown.link.queries(), QStringList{"x"});
    }

    // A local crown reads the project's files (its worktree) and the usual command
    // folders, off the main thread; the answers fill the open menu.
    void localListsFillTheMenu()
    {
        const QString repo = GitRepoFixture::makeRepo(QStringLiteral("local-crown"));
        QVERIFY(GitRepoFixture::writeFile(repo + QStringLiteral("/src/main.c"), "int main;\n"));
        QVERIFY(GitRepoFixture::writeFile(repo + QStringLiteral("/.claude/commands/ship.md"),
                                          "---\ndescription: Ship the project\n---\n"));
        QVERIFY(GitRepoFixture::commitAll(repo, QStringLiteral("files")));
        Session session(QStringLiteral("crown"), std::nullopt, AgentRegistry::provider(QStringLiteral("claude")));
        session.setRole(SessionRole::orchestrator);
        // No host binding is set here, so the lists come from this folder.
        session.setWorktreePath(repo);
        CrownChatView view(&session, std::nullopt);
        view.resize(700, 500);
        view.show();
        QTest::keyClicks(view.inputView(), QStringLiteral("@"));
        // The files are read on another thread, so the test has to wait for them. Two of the three
        // are written above; the count also depends on what GitRepoFixture::makeRepo() puts in the
        // repository.
        QTRY_COMPARE(view.completionController().filteredItems().size(), 3);
        QCOMPARE(view.completionMenu()->rowViews().size(), 3);
        QTest::keyClicks(view.inputView(), QStringLiteral("mai"));
        // No wait is needed here: the loaded list is filtered during the key press.
        QCOMPARE(view.completionController().filteredItems().first().title, QStringLiteral("src/main.c"));
        view.inputView()->clear();
        QTest::keyClicks(view.inputView(), QStringLiteral("/sh"));
        QTRY_VERIFY(!view.completionController().filteredItems().isEmpty());
        // Only the first item is compared, so further commands that match "/sh" don't matter.
        QCOMPARE(view.completionController().filteredItems().first(),
                 (ChatCompletionItem{ChatCompletionItem::Kind::userCommand, QStringLiteral("/ship"),
                                     QStringLiteral("Ship the project"), QStringLiteral("/ship ")}));
        QTest::keyClick(view.inputView(), Qt::Key_Tab);
        QCOMPARE(view.inputView()->toPlainText(), QStringLiteral("/ship "));
    }

    // Until the host link is built, its lists fail offline: the menu stays empty and open.
    void offlineLinkLeavesTheMenuEmpty()
    {
        // The plain class, not the recording one, so its own answers are tested.
        HostProjectLink link;
        Session session(QStringLiteral("crown"), std::nullopt, AgentRegistry::provider(QStringLiteral("claude")));
        session.setHostBinding(HostSessionBinding{&link});
        CrownChatView view(&session, std::nullopt);
        QTest::keyClicks(view.inputView(), QStringLiteral("@"));
        std::optional<HostClient::RequestError> error;
        link.searchFiles(QString(), &session, 50, [&](const Answer &answer) { error = answer.error; });
        // The error isn't delivered inside the call but later, from the event loop, so a caller is
        // done with its own work before the completion runs.
        QVERIFY(!error);
        QTRY_VERIFY(error);
        QCOMPARE(error->kind, HostClient::RequestError::Kind::offline);
        // The view's own search was sent before this one, so its failure should be in by now; it
        // neither closes the menu nor adds rows.
        QVERIFY(view.chatInputCompletionOpen());
        QVERIFY(view.completionController().filteredItems().isEmpty());
    }
};

QRVN_TEST(CrownChatCompletionTest)
} // namespace TestFile_CrownChatCompletionTest

#include "CrownChatCompletionTest.moc"
