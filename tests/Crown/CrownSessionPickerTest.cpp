/*
 * Drives the conversation picker through tables of scripted steps and checks what it answers,
 * which alerts it raises and which transcripts it removes. For script(), init() gives the case its
 * own project folder and id prefix, makeEntries() writes real transcripts and journal records, and
 * the steps then go in as key and mouse events. Afterwards the answer, alerts, rows, focus, disk
 * and journal are compared with the table. Entry names in the tables are short ones such as c0,
 * which script() turns into prefixed ids before presenting. Separate tests cover the alert texts,
 * the subtitle line and a second presentation over a first.
 */
#include "Agent/Watchers/ClaudeTranscriptLocator.h"
#include "CrownHistoryFixture.h"
#include "CrownSessionJournal.h"
#include "CrownSessionPickerOverlay.h"
#include "PickerRowView.h"
#include "ScriptedDialogPresenter.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

#include <unistd.h>

namespace TestFile_CrownSessionPickerTest {
using namespace CrownHistoryFixture;

namespace {
// What the picker answered: nothing yet, cancelled, new, or the resumed conversation.
QString answerText(const std::optional<std::optional<CrownSessionPickerChoice>> &answer)
{
    // The outer optional is empty until the completion runs, while an empty inner one means that
    // it ran and reported a cancel. Testing them in this order keeps the two apart.
    if (!answer)
        return QStringLiteral("pending");
    if (!answer->has_value())
        return QStringLiteral("cancel");
    if (!(*answer)->resume)
        return QStringLiteral("new");
    return QStringLiteral("resume:") + (*answer)->resume->sessionID;
}

// Keeps the order in which the alerts were raised, so comparing the list also catches an extra,
// missing or repeated alert.
QStringList alertMessages(const ScriptedDialogPresenter &presenter)
{
    QStringList messages;
    for (const DialogPresenter::Alert &alert : presenter.alerts)
        messages << alert.message;
    return messages;
}

// Flattens each row to its title followed by its marks, badge first: an open c0 reads "Title
// c0[OPEN]", and an idle one that may be deleted reads "Title c0[x]".
QStringList rowTitles(const CrownSessionPickerOverlay &picker)
{
    QStringList titles;
    for (const PickerRowView *row : picker.rowViews()) {
        QString title = row->title();
        if (row->badge())
            title += QLatin1Char('[') + row->badge()->text() + QLatin1Char(']');
        if (row->deleteButton())
            title += QStringLiteral("[x]");
        titles << title;
    }
    return titles;
}

// Gives the centre of one widget in the coordinates of the target's window, because the mouse
// events are sent to that window and not to the widget. The widget must lie inside that window, as
// mapTo() requires.
QPoint centreIn(QWidget *target, QWidget *of)
{
    return of->mapTo(target->window(), of->rect().center());
}
}

// The picker in a window of its own over real transcripts in the test's home: every step
// goes through the keyboard and the mouse, the alerts through the scripted presenter.
class CrownSessionPickerTest : public QObject
{
    Q_OBJECT

    QString m_history;
    // Transcript folder that belongs to m_history. Both are set in init(), so makeEntries() can
    // rely on them.
    QString m_folder;
    QString m_prefix; // the journal keeps an id for one folder only: each case has its own
    // Grows by one in each init() and is not reset between data rows, which makes the prefixes
    // r1-, r2- and so on differ.
    int m_case = 0;

    // c0 … c<count-1>, newest first, each with its transcript in the history's folder and
    // its id in the journal; special cases go first.
    QList<CrownSessionEntry> makeEntries(int count, const QString &special)
    {
        QList<CrownSessionEntry> entries;
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // Appends one entry and records its id in the journal under m_history, whatever folder the
        // path points to. The special cases therefore have a valid record, and just the path or
        // the file is unusual.
        auto add = [&](const QString &name, const QString &path) {
            // Only the session id carries the prefix. In the fourth case c0 gets the id r4-c0,
            // while its title stays "Title c0" and its file c0.jsonl.
            const QString id = m_prefix + name;
            CrownSessionEntry entry;
            entry.sessionID = id;
            entry.transcriptPath = path;
            // The size is read before the entry is appended, so the first entry is 60 seconds old,
            // the second 120, and the list comes out newest first.
            entry.lastActivity = now.addSecs(-60 * (entries.size() + 1));
            entry.transcriptBytes = 1000;
            // c1 has no title, which makes the picker show "(no message yet)" for it. The expected
            // rows below depend on this.
            entry.title = name == QLatin1String("c1") ? QString() : QStringLiteral("Title ") + name;
            entry.messageCount = 2;
            entries << entry;
            CrownSessionJournal().record(id, m_history, now);
        };
        const QString root = ClaudeTranscriptLocator::projectsRoot();
        if (special == QLatin1String("dotdot")) {
            // Names the folder, then climbs out of it into a neighbour's.
            const QString neighbour = folder(root, m_history + QStringLiteral("-next"));
            // The file really exists in the neighbour's folder, so a delete that only compared the
            // start of the path with m_folder would remove it, and the final check would notice.
            write(neighbour, "sx.jsonl", userLine("sx", "x"), now);
            add(QStringLiteral("sx"), m_folder + QStringLiteral("/../") + QFileInfo(neighbour).fileName()
                                          + QStringLiteral("/sx.jsonl"));
        } else if (special == QLatin1String("other dir")) {
            // A well-formed transcript that sits in the folder of a different project, although
            // the journal lists its id under this one.
            const QString other = folder(root, TestHome::makeDir(QStringLiteral("picker-other")));
            add(QStringLiteral("sx"), write(other, "sx.jsonl", userLine("sx", "x"), now));
        } else if (special == QLatin1String("not jsonl")) {
            // The folder is right and only the suffix differs from the other transcripts.
            add(QStringLiteral("sx"), write(m_folder, "sx.json", userLine("sx", "x"), now));
        } else if (special == QLatin1String("gone")) {
            // Cleared since the list was read (the agent prunes its old transcripts).
            const QString path = write(m_folder, "sx.jsonl", userLine("sx", "x"), now);
            // The path is one that would be accepted, but no file is left behind it. The table
            // expects this delete to count as done.
            QFile::remove(path);
            add(QStringLiteral("sx"), path);
        } else if (special == QLatin1String("locked folder")) {
            // An ordinary transcript at this point. script() takes away the folder's write
            // permission later, since locking it here would make the writes of c0 and its
            // successors fail.
            add(QStringLiteral("sx"), write(m_folder, "sx.jsonl", userLine("sx", "x"), now));
        }
        // Runs after the special case, so sx is row 1 and c0 is row 2. "Down, Delete" in the table
        // therefore acts on sx.
        for (int i = 0; i < count; ++i) {
            const QString id = QStringLiteral("c%1").arg(i);
            add(id, write(m_folder, id + QStringLiteral(".jsonl"), userLine(id, "x"), now));
        }
        return entries;
    }

private Q_SLOTS:
    void init()
    {
        // The data tag becomes part of the directory name with its spaces replaced, so "Escape
        // cancels" works in picker-project-Escape-cancels and data rows do not see each other's
        // transcripts.
        m_history = TestHome::makeDir(QStringLiteral("picker-project-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
        m_folder = folder(ClaudeTranscriptLocator::projectsRoot(), m_history);
        m_prefix = QStringLiteral("r%1-").arg(++m_case);
    }

    // Each data row describes one session with the picker. A step is either a key name or a verb
    // with arguments after colons, such as "hover:3" or "title:12:Title c11". Row 0 is "New
    // conversation", so entry c0 is row 1 unless a special entry comes before it.
    void script_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("special");
        QTest::addColumn<QStringList>("open");
        QTest::addColumn<QStringList>("live");
        QTest::addColumn<bool>("allowsDelete");
        QTest::addColumn<QStringList>("steps");
        // Buttons the presenter presses, in the order of the alerts that ask: 0 is Cancel and 1 is
        // Delete in the confirmation.
        QTest::addColumn<QList<int>>("buttons");
        // Written in the form answerText() produces, with the entry's short name after "resume:".
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QStringList>("alerts");
        QTest::addColumn<QStringList>("deleted");
        QTest::addColumn<QStringList>("rows"); // after the steps; empty: not compared

        const QStringList none;
        const QString running = QStringLiteral("This conversation is running");
        const QString closeTab = QStringLiteral("Close its tab first");
        const QString confirm = QStringLiteral("Delete this conversation?");
        QTest::newRow("no entries: Return answers new")
            << 0 << "" << none << none << true << QStringList{"Return"} << QList<int>{} << "new" << none << none
            << QStringList{};
        // c2 is both open and live and shows OPEN, so the open mark wins. None of the three rows
        // has [x], because open and running conversations offer no delete button.
        QTest::newRow("rows, badges and marks")
            << 3 << "" << QStringList{"c0", "c2"} << QStringList{"c1", "c2"} << true << none << QList<int>{}
            << "pending" << none << none
            << QStringList{"New conversation", "Title c0[OPEN]", "(no message yet)[RUNNING]", "Title c2[OPEN]"};
        QTest::newRow("deletion off: neither button nor Delete")
            << 2 << "" << none << none << false << QStringList{"Down", "Delete", "Backspace"} << QList<int>{}
            << "pending" << none << none << QStringList{"New conversation", "Title c0", "(no message yet)"};
        // Twelve entries plus "New conversation" make 13 rows, which is the longest list shown in
        // full at once.
        QTest::newRow("12 entries: no show-more row")
            << 12 << "" << none << none << true << QStringList{"Up", "Up", "rows:13", "title:12:Title c11"}
            << QList<int>{} << "pending" << none << none << QStringList{};
        // Rows 1 to 12 hold c0 to c11 and row 13 is the show-more row. Fourteen Downs stop at 13,
        // and the first Return replaces that row with c12, so there are still 14 rows and the
        // selection stays at 13. The second Return then resumes c12.
        QTest::newRow("13 entries: show 1 more, then all 13")
            << 13 << "" << none << none << true << (QStringList{"rows:14", "title:13:Show 1 more…"} + QStringList(14, "Down")
                                                  + QStringList{"Return", "rows:14", "selected:13", "title:13:Title c12",
                                                                "Return"})
            << QList<int>{} << "resume:c12" << none << none << QStringList{};
        // Three rows exist, so four Downs end at index 2, which is c1.
        QTest::newRow("Down past the end stays on the last row")
            << 2 << "" << none << none << true << QStringList{"Down", "Down", "Down", "Down", "Return"}
            << QList<int>{} << "resume:c1" << none << none << QStringList{};
        QTest::newRow("Up on the first row stays; Enter answers new")
            << 2 << "" << none << none << true << QStringList{"Up", "Enter"} << QList<int>{} << "new" << none << none
            << QStringList{};
        // Tab must not move the focus away: the closing Return goes to whichever widget has it,
        // and "new" comes back only if that is still the picker with row 0 selected.
        QTest::newRow("other keys are dropped")
            << 2 << "" << none << none << true << QStringList{"x", "Tab", "Space", "Return"} << QList<int>{} << "new"
            << none << none << QStringList{};
        QTest::newRow("Return on a running entry: alert, stays open")
            << 2 << "" << none << QStringList{"c0"} << true << QStringList{"Down", "Return"} << QList<int>{}
            << "pending" << QStringList{running} << none << QStringList{};
        // Open is looked at before live here. The same entry marked only as live would raise the
        // running alert, as in the case above.
        QTest::newRow("Return on an open entry that is also live resumes")
            << 2 << "" << QStringList{"c0"} << QStringList{"c0"} << true << QStringList{"Down", "Return"}
            << QList<int>{} << "resume:c0" << none << none << QStringList{};
        // Delete is tried on row 0 and Backspace on row 13, the show-more row. Neither is an
        // entry, so not even a confirmation appears.
        QTest::newRow("Delete on new conversation or show-more does nothing")
            << 13 << "" << none << none << true
            << (QStringList{"Delete", "Up"} + QStringList(13, "Down") + QStringList{"selected:13", "Backspace"})
            << QList<int>{} << "pending" << none << none << QStringList{};
        QTest::newRow("Delete on an open entry")
            << 2 << "" << QStringList{"c0"} << none << true << QStringList{"Down", "Delete"} << QList<int>{}
            << "pending" << QStringList{closeTab} << none << QStringList{};
        QTest::newRow("Delete on a running entry")
            << 2 << "" << none << QStringList{"c0"} << true << QStringList{"Down", "Backspace"} << QList<int>{}
            << "pending" << QStringList{running} << none << QStringList{};
        QTest::newRow("cancelled confirmation deletes nothing")
            << 2 << "" << none << none << true << QStringList{"Down", "Delete"} << QList<int>{0} << "pending"
            << QStringList{confirm} << none << QStringList{"New conversation", "Title c0[x]", "(no message yet)[x]"};
        // The selection stood at index 2 when c1 went. Two rows remain, so it has to move to index
        // 1.
        QTest::newRow("confirmed: file and journal entry go, selection clamps")
            << 2 << "" << none << none << true << QStringList{"Down", "Down", "Delete", "selected:1"} << QList<int>{1}
            << "pending" << QStringList{confirm} << QStringList{"c1"} << QStringList{"New conversation", "Title c0[x]"};
        // With no entries left there is nothing to pick from, so the picker closes by itself and
        // reports a new conversation.
        QTest::newRow("deleting the only entry answers new")
            << 1 << "" << none << none << true << QStringList{"Down", "Delete"} << QList<int>{1} << "new"
            << QStringList{confirm} << QStringList{"c0"} << QStringList{};
        QTest::newRow("the row's trash button deletes")
            << 2 << "" << none << none << true << QStringList{"trash:2"} << QList<int>{1} << "pending"
            << QStringList{confirm} << QStringList{"c1"} << QStringList{"New conversation", "Title c0[x]"};
        // The confirmation is raised and accepted, and the path is refused after that. File,
        // record and row stay, and no second alert follows. The next two cases expect the same for
        // other unsuitable paths.
        QTest::newRow("a .. path stays")
            << 1 << "dotdot" << none << none << true << QStringList{"Down", "Delete"} << QList<int>{1} << "pending"
            << QStringList{confirm} << none << QStringList{"New conversation", "Title sx[x]", "Title c0[x]"};
        QTest::newRow("another working directory's transcript stays")
            << 1 << "other dir" << none << none << true << QStringList{"Down", "Delete"} << QList<int>{1} << "pending"
            << QStringList{confirm} << none << QStringList{"New conversation", "Title sx[x]", "Title c0[x]"};
        QTest::newRow("a transcript not ending in .jsonl stays")
            << 1 << "not jsonl" << none << none << true << QStringList{"Down", "Delete"} << QList<int>{1} << "pending"
            << QStringList{confirm} << none << QStringList{};
        QTest::newRow("a transcript already gone: its entry and record go")
            << 1 << "gone" << none << none << true << QStringList{"Down", "Delete"} << QList<int>{1} << "pending"
            << QStringList{confirm} << QStringList{"sx"} << QStringList{"New conversation", "Title c0[x]"};
        // When the file cannot be removed, the entry and its journal record have to stay too, or
        // the list would lose a conversation that is still on disk.
        QTest::newRow("a transcript that cannot be removed stays")
            << 1 << "locked folder" << none << none << true << QStringList{"Down", "Delete"} << QList<int>{1}
            << "pending" << QStringList{confirm} << none
            << QStringList{"New conversation", "Title sx[x]", "Title c0[x]"};
        QTest::newRow("Escape cancels") << 2 << "" << none << none << true << QStringList{"Down", "Escape"}
                                        << QList<int>{} << "cancel" << none << none << QStringList{};
        QTest::newRow("backdrop click cancels") << 2 << "" << none << none << true << QStringList{"backdrop"}
                                                << QList<int>{} << "cancel" << none << none << QStringList{};
        QTest::newRow("card click outside rows does nothing")
            << 2 << "" << none << none << true << QStringList{"card"} << QList<int>{} << "pending" << none << none
            << QStringList{};
        QTest::newRow("a click on a row activates it")
            << 3 << "" << none << none << true << QStringList{"click:2"} << QList<int>{} << "resume:c1" << none << none
            << QStringList{};
        // Row 1 gets the press and row 2 the release, so neither has seen a whole click and no
        // answer is given.
        QTest::newRow("press on one row, release on another: nothing")
            << 3 << "" << none << none << true << QStringList{"drag:1:2"} << QList<int>{} << "pending"
            << none << none << QStringList{};
        // Hovering moves the same selection that the arrow keys use, so Return takes row 3, which
        // is c2.
        QTest::newRow("hover selects; Return opens the hovered row")
            << 3 << "" << none << none << true << QStringList{"hover:3", "selected:3", "Return"} << QList<int>{}
            << "resume:c2" << none << none << QStringList{};
    }
    void script()
    {
        QFETCH(int, count);
        QFETCH(QString, special);
        QFETCH(QStringList, open);
        QFETCH(QStringList, live);
        QFETCH(bool, allowsDelete);
        QFETCH(QStringList, steps);
        QFETCH(QList<int>, buttons);
        QFETCH(QString, answer);
        QFETCH(QStringList, alerts);
        QFETCH(QStringList, deleted);
        QFETCH(QStringList, rows);
        if (special == QLatin1String("locked folder") && ::geteuid() == 0)
            QSKIP("running as root, which removes a file from a read-only folder all the same");

        // The picker is not handed this presenter, yet its alerts arrive here, so it is created
        // before the picker and outlives it.
        ScriptedDialogPresenter presenter;
        presenter.buttons.assign(buttons.begin(), buttons.end());
        QWidget window;
        window.resize(900, 700);
        // Holds the focus before the picker opens, which lets the end of the test check that the
        // focus is given back.
        auto *field = new QLineEdit(&window);
        auto *picker = new CrownSessionPickerOverlay(&window);
        window.show();
        QApplication::setActiveWindow(&window);
        // Keyboard focus settles only in an active window, so the focus checks below depend on
        // this wait.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        field->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(field));

        const auto id = [this](const QString &name) { return m_prefix + name; };
        // Changes the fetched copies in place, so from here on the table's names equal the session
        // ids that makeEntries() builds.
        for (QString &name : open)
            name = id(name);
        for (QString &name : live)
            name = id(name);
        for (QString &name : deleted)
            name = id(name);
        // "resume:" is seven characters long, so mid(7) leaves the bare name: "resume:c1" becomes
        // "resume:r9-c1" in the ninth case.
        if (answer.startsWith(QLatin1String("resume:")))
            answer = QStringLiteral("resume:") + id(answer.mid(7));
        const QList<CrownSessionEntry> entries = makeEntries(count, special);
        // Read before any change, so that the guard can put the mode back on every way out. The
        // test macros return early on failure, and a folder left read-only could not be emptied
        // later.
        const QFileDevice::Permissions folderMode = QFile::permissions(m_folder);
        auto unlock = qScopeGuard([this, folderMode] { QFile::setPermissions(m_folder, folderMode); });
        // Removing a file needs write permission on its folder, not on the file. Both flags are
        // cleared because Qt maps either of them to the owner's write bit, so one left set would
        // keep the folder writable.
        if (special == QLatin1String("locked folder"))
            QFile::setPermissions(m_folder, folderMode & ~(QFileDevice::WriteOwner | QFileDevice::WriteUser));
        std::optional<std::optional<CrownSessionPickerChoice>> answered;
        // Counted separately because a second call would merely overwrite the stored answer.
        int calls = 0;
        picker->present(entries, QSet<QString>(open.begin(), open.end()), QSet<QString>(live.begin(), live.end()),
                        m_history, allowsDelete, [&](std::optional<CrownSessionPickerChoice> choice) {
                            ++calls;
                            answered = choice;
                        });
        QVERIFY(picker->isVisible());
        // The picker has to take the focus from the field itself, and the key steps rely on it.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(picker));
        QCOMPARE(picker->selectedIndex, 0);
        // Through the window, as the platform delivers it: hit-testing, grabs, enter and leave.
        QWindow *surface = window.windowHandle();

        // A step that equals one of these names is sent as that key. Anything else is matched by
        // the word before its first colon.
        static const QHash<QString, Qt::Key> keys = {
            {"Return", Qt::Key_Return}, {"Enter", Qt::Key_Enter},   {"Delete", Qt::Key_Delete},
            {"Backspace", Qt::Key_Backspace}, {"Escape", Qt::Key_Escape}, {"Down", Qt::Key_Down},
            {"Up", Qt::Key_Up},         {"Tab", Qt::Key_Tab},       {"Space", Qt::Key_Space},
            {"x", Qt::Key_X}};
        // The rows sit 8 points inside the list, under the header and its rule, once the card
        // is laid out.
        QTRY_COMPARE(picker->rowViews().first()->mapTo(picker->card(), QPoint()), QPoint(8, 41 + 8));
        for (const QString &step : steps) {
            const QStringList parts = step.split(QLatin1Char(':'));
            // Asks the picker for its rows afresh at each use, since deleting an entry or showing
            // more changes them. value() yields null for an index out of range, which the click
            // step tests for.
            const auto row = [&](int i) { return picker->rowViews().value(i); };
            if (keys.contains(step)) {
                // Sent to the focused widget and not straight to the picker, so a picker that lost
                // the focus would show up as a step without effect.
                QTest::keyClick(QApplication::focusWidget(), keys.value(step));
            } else if (parts.first() == QLatin1String("click")) {
                QVERIFY(row(parts.at(1).toInt()));
                QTest::mouseClick(surface, Qt::LeftButton, {}, centreIn(&window, row(parts.at(1).toInt())));
            } else if (parts.first() == QLatin1String("drag")) {
                QTest::mousePress(surface, Qt::LeftButton, {}, centreIn(&window, row(parts.at(1).toInt())));
                QTest::mouseRelease(surface, Qt::LeftButton, {}, centreIn(&window, row(parts.at(2).toInt())));
            } else if (parts.first() == QLatin1String("hover")) {
                QTest::mouseMove(surface, centreIn(&window, row(parts.at(1).toInt())));
            } else if (parts.first() == QLatin1String("trash")) {
                PickerRowView *target = row(parts.at(1).toInt());
                // The delete button has to become visible before it can be clicked, so the pointer
                // first enters the row, the test waits, and only then does it move on to the
                // button.
                QTest::mouseMove(surface, centreIn(&window, target));
                QTRY_VERIFY(target->deleteButton() && target->deleteButton()->isVisible());
                QTest::mouseMove(surface, centreIn(&window, target->deleteButton()));
                QTest::mouseClick(surface, Qt::LeftButton, {}, centreIn(&window, target->deleteButton()));
            } else if (step == QLatin1String("backdrop")) {
                // Close to the window's corner, outside the centred card, where only the backdrop
                // can receive the click.
                QTest::mouseClick(surface, Qt::LeftButton, {}, QPoint(5, 5));
            } else if (step == QLatin1String("card")) {
                // Between the header's texts: the card, no row.
                QTest::mouseClick(surface, Qt::LeftButton, {},
                                  picker->card()->mapTo(&window, QPoint(picker->card()->width() / 2, 20)));
            } else if (parts.first() == QLatin1String("rows")) {
                QCOMPARE(picker->rowViews().size(), parts.at(1).toInt());
            } else if (parts.first() == QLatin1String("title")) {
                QCOMPARE(row(parts.at(1).toInt())->title(), parts.at(2));
            } else if (parts.first() == QLatin1String("selected")) {
                // Compares the index and also the row's own highlight, since the two could drift
                // apart.
                QCOMPARE(picker->selectedIndex, parts.at(1).toInt());
                QVERIFY(row(picker->selectedIndex)->isSelected());
            } else {
                // A misspelt step fails the case instead of passing without having done anything.
                QFAIL(qPrintable("unknown step " + step));
            }
        }

        QCOMPARE(answerText(answered), answer);
        QVERIFY(calls <= 1);
        QCOMPARE(alertMessages(presenter), alerts);
        if (!rows.isEmpty())
            QCOMPARE(rowTitles(*picker), rows);
        // The picker is hidden once it has answered and stays up while the answer is pending.
        QCOMPARE(picker->isVisible(), answer == QLatin1String("pending"));
        // After an answer the focus must return to the field, possibly a little later, hence the
        // retry. Without one, the selection must still point at an existing row, also after
        // deletions.
        if (answered)
            QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(field));
        else
            QVERIFY(picker->selectedIndex >= 0 && picker->selectedIndex < picker->rowViews().size());

        // Exactly the deleted transcripts are gone, from the disk and the journal.
        const QSet<QString> journal = CrownSessionJournal().sessionIDs(m_history);
        // Walks the list as it was presented, so deleted entries are checked as well as surviving
        // ones.
        for (const CrownSessionEntry &entry : entries) {
            const bool gone = deleted.contains(entry.sessionID);
            // A deleted entry must have no file and any other must have one. For the "gone" case
            // the file was missing from the start, which agrees with sx being listed as deleted.
            QVERIFY2(QFile::exists(entry.transcriptPath) != gone, qPrintable(entry.transcriptPath));
            QCOMPARE(journal.contains(entry.sessionID), !gone);
            // Only a picker that is still open is asked for its entries. It must have dropped the
            // deleted ones and kept the others.
            if (answer == QLatin1String("pending"))
                QCOMPARE(picker->entries.contains(entry), !gone);
        }
    }

    // The confirmation's texts and the destructive button.
    void confirmationWording()
    {
        ScriptedDialogPresenter presenter;
        CrownSessionPickerOverlay picker;
        CrownSessionEntry entry;
        entry.title = QStringLiteral("Ship the release");
        // No button is scripted yet, and the confirmation then comes back as declined.
        QVERIFY(!picker.confirmDelete(entry));
        presenter.buttons = {1};
        // An empty title exercises the placeholder, which the text quotes as it would a real
        // title.
        entry.title.clear();
        QVERIFY(picker.confirmDelete(entry));
        picker.explainCannotDeleteOpenConversation();
        picker.explainConversationIsRunning();
        // One flat list of what the four alerts showed: title, explanation, then button labels.
        // Each confirmation adds four strings and each one-button notice adds three, 14 in total.
        QCOMPARE(presenter.shown,
                 QStringList({"Delete this conversation?",
                              "“Ship the release” will be deleted permanently, including its transcript file on disk.",
                              "Cancel", "Delete", "Delete this conversation?",
                              "“(no message yet)” will be deleted permanently, including its transcript file on disk.",
                              "Cancel", "Delete", "Close its tab first",
                              "This conversation is open in a tab. Close that tab, then delete it from here — removing "
                              "its transcript out from under a running session would break it.",
                              "OK", "This conversation is running",
                              "This conversation is active right now — maybe in another window or another app on this "
                              "machine. Wait for it to finish, or pick a different one.",
                              "OK"}));
        // Index 1 is the "Delete" button. The notices have nothing destructive to mark, which the
        // -1 below stands for.
        QCOMPARE(presenter.alerts.at(0).destructiveButton, 1);
        QCOMPARE(presenter.alerts.at(0).style, DialogPresenter::Style::warning);
        QCOMPARE(presenter.alerts.at(2).style, DialogPresenter::Style::informational);
        QCOMPARE(presenter.alerts.at(2).destructiveButton, -1);
    }

    // Covers the units of age and size. Sizes are decimal, so 1200000 bytes read 1.2 MB, and a
    // count known to be partial gets a plus sign.
    void subtitles_data()
    {
        QTest::addColumn<qint64>("agoSeconds");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<qint64>("count");
        QTest::addColumn<bool>("partial");
        QTest::addColumn<QString>("text");
        QTest::newRow("partial count of 40") << 300LL << 1200000LL << 40LL << true << "5 min ago  ·  1.2 MB  ·  40+ messages";
        QTest::newRow("one message is still plural") << 12LL << 512LL << 1LL << false
                                                     << "12 sec ago  ·  512 bytes  ·  1 messages";
        // 10859 seconds are three hours and 59 seconds, and the remainder is dropped, not rounded
        // up.
        QTest::newRow("hours") << 3 * 3600LL + 59 << 4000LL << 3LL << false << "3 hr ago  ·  4.0 kB  ·  3 messages";
        QTest::newRow("one day") << 86400LL << 0LL << 0LL << false << "1 day ago  ·  0 bytes  ·  0 messages";
        QTest::newRow("days") << 3 * 86400LL << 0LL << 0LL << false << "3 days ago  ·  0 bytes  ·  0 messages";
        // Fifteen days are two whole weeks and a day, shown as 2 wk.
        QTest::newRow("weeks") << 15 * 86400LL << 0LL << 0LL << false << "2 wk ago  ·  0 bytes  ·  0 messages";
        // A negative age puts the last activity 120 seconds in the future, which must read "in 2
        // min".
        QTest::newRow("a clock that went back") << -120LL << 0LL << 0LL << false << "in 2 min  ·  0 bytes  ·  0 messages";
    }
    void subtitles()
    {
        QFETCH(qint64, agoSeconds);
        QFETCH(qint64, bytes);
        QFETCH(qint64, count);
        QFETCH(bool, partial);
        QFETCH(QString, text);
        // One instant serves both the entry and the call, so the age is exact and a slow run
        // cannot push it over a unit's edge.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        CrownSessionEntry entry;
        entry.lastActivity = now.addSecs(-agoSeconds);
        entry.transcriptBytes = bytes;
        entry.messageCount = count;
        entry.messageCountIsPartial = partial;
        QCOMPARE(CrownSessionPickerOverlay::subtitle(entry, now), text);
    }

    // A second presentation replaces the first: its completion is destroyed, never called,
    // and what it held (a caller's "crown launch in flight" guard) is released.
    void presentingAgainDropsTheEarlierCompletion()
    {
        QWidget window;
        window.resize(900, 700);
        auto *field = new QLineEdit(&window);
        auto *picker = new CrownSessionPickerOverlay(&window);
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        field->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(field));
        const QList<CrownSessionEntry> entries = makeEntries(3, {});
        int firstCalls = 0;
        // Stands in for something the caller's completion keeps alive. The weak pointer tells when
        // it has been released without holding it itself.
        auto inFlight = std::make_shared<int>(1);
        std::weak_ptr<int> guard = inFlight;
        // Captured by value, so the completion owns a share of inFlight for as long as it exists.
        picker->present(entries, {}, {}, m_history, true, [&firstCalls, inFlight](auto) { ++firstCalls; });
        // Gives up the test's own share. From here the completion alone keeps the value alive, so
        // an expired guard proves that the completion was destroyed.
        inFlight.reset();
        // Moves the selection off row 0, so that the check after the second presentation shows a
        // real reset.
        QTest::keyClick(picker, Qt::Key_Down);
        QCOMPARE(picker->selectedIndex, 1);
        // The backdrop dims what lies behind the card.
        const QRgb behind = window.grab().toImage().pixel(5, 5);
        // Demands clearly darker and not just different: for a window colour of grey 240, the
        // pixel must be below 144.
        QVERIFY2(qGray(behind) < qGray(window.palette().color(QPalette::Window).rgb()) * 0.6,
                 qPrintable(QString::number(behind, 16)));
        std::optional<std::optional<CrownSessionPickerChoice>> second;
        picker->present(entries.mid(0, 1), {}, {}, m_history, true, [&](auto choice) { second = choice; });
        // Checked before the second presentation is answered, so the release must have happened
        // within present() itself.
        QVERIFY(guard.expired());
        QCOMPARE(picker->selectedIndex, 0);
        // The one entry passed this time plus "New conversation"; nothing of the first three may
        // remain.
        QCOMPARE(picker->rowViews().size(), 2);
        QTest::keyClick(picker, Qt::Key_Escape);
        // Looked at after Escape, so the cancel has reached the second completion and not the
        // first.
        QCOMPARE(firstCalls, 0);
        QVERIFY(second && !second->has_value());
        // The focus goes back to where it was before the first presentation.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(field));
    }
};

QRVN_TEST(CrownSessionPickerTest)
} // namespace TestFile_CrownSessionPickerTest

#include "CrownSessionPickerTest.moc"
