/*
 * Drives the composer of the crown chat with key presses, clicks and pastes, and compares what
 * leaves it with what the field, buttons and rows show. Most tests build a HostCrown, whose
 * session is bound to a RecordingLink: a send ends as a string in `sent`, and an upload stays open
 * until the test calls `finish`. Work the view wants done later lands in a Delays list and runs
 * only when a test calls `runAll`, so the delays themselves can be compared. Clipboard,
 * notification center and model catalog are shared by the whole process, so a test that depends on
 * their contents sets them first.
 */
#include "Agent/Catalog/ModelCatalog.h"
#include "Agent/Catalog/ModelCatalogSnapshot.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Chat/ChatComposerFormat.h"
#include "ChatComposer.h"
#include "ChatRows.h"
#include "CrownChatView.h"
#include "Host/HostLimitsWire.h"
#include "Platform/NotificationCenter.h"
#include "QRVNUsageAgentSpec.h"
#include "QRVNUsagePopoverController.h"
#include "Remote/HostProjectLink.h"
#include "ScriptedDialogPresenter.h"
#include "Session.h"
#include "TestRegistry.h"
#include "Theme.h"
#include "VoiceManager.h"

#include <QApplication>
#include <QClipboard>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>

namespace TestFile_CrownChatComposerTest {
namespace {

// A host link that records what the chat sends and uploads, and answers uploads when the
// test says.
class RecordingLink : public HostProjectLink
{
public:
    // Texts in the order they were sent. A submitted one gets U+23CE appended, so typing "hi"
    // without submitting it would be recorded as plain "hi" and fail the comparison.
    QStringList sent;
    QList<QList<HostUploadSource>> uploads;
    // The handlers of the latest upload only: a second upload overwrites them, and the first could
    // then no longer be answered.
    HostUpload::ProgressHandler progress;
    HostUpload::Completion completion;

    // The returned ticket is the number of sends so far, so the first message gets 1 and the
    // second 2. failedSendShowsNotDelivered names its tickets by this rule.
    qint64 send(const QUuid &, const QString &text, bool submit) override
    {
        sent << text + (submit ? QStringLiteral("\u23CE") : QString());
        return sent.size();
    }
    // Answers nothing itself. The handlers are kept, which leaves the chat in its uploading state
    // until the test reports progress or calls `finish`.
    HostUpload *upload(const QList<HostUploadSource> &sources, HostUpload::ProgressHandler onProgress,
                       HostUpload::Completion onCompletion) override
    {
        uploads << sources;
        progress = std::move(onProgress);
        completion = std::move(onCompletion);
        return new HostUpload(this);
    }
    // Needs an upload to have been started, and answers it once, with either the list of uploaded
    // files or a failure.
    void finish(const HostUpload::Outcome &outcome)
    {
        // The completion is moved out before it runs, so a handler that starts another upload can
        // store a new completion without overwriting the one being executed.
        HostUpload::Completion done = std::move(completion);
        done(outcome);
    }
};

// Delayed work the test runs by hand.
struct Delays
{
    // Milliseconds and work, in the order they were scheduled. The milliseconds are only recorded;
    // nothing here waits for them.
    QList<std::pair<int, std::function<void()>>> pending;
    CrownChatView::Scheduler scheduler()
    {
        // The returned function holds a pointer to this object, so the Delays must stay in place
        // and outlive whatever it was given to.
        return [this](int ms, std::function<void()> work) { pending.append({ms, std::move(work)}); };
    }
    QList<int> delays() const
    {
        QList<int> out;
        for (const auto &[ms, work] : pending)
            out << ms;
        return out;
    }
    void runAll()
    {
        // The list is taken out before anything runs. Work that schedules more work then appends
        // to the emptied `pending`, where it waits for the next `runAll` and does not disturb this
        // loop.
        const auto now = std::move(pending);
        pending.clear();
        for (const auto &[ms, work] : now)
            work();
    }
};

// A crown mirrored from a host, whose sends go to a recording link.
struct HostCrown
{
    // Member order matters: destruction runs backwards, so the view goes first, while the session,
    // the link and the delays it was wired to still exist.
    RecordingLink link;
    Session session{QStringLiteral("crown"), std::nullopt, AgentRegistry::provider(QStringLiteral("claude"))};
    Delays delays;
    std::unique_ptr<CrownChatView> view;

    explicit HostCrown(const std::optional<QString> &worktree = std::nullopt)
    {
        link.setHostPath(QStringLiteral("/host/proj"));
        session.setRole(SessionRole::orchestrator);
        // The lambda is called on the spot and yields a finished binding, so the session gets its
        // link and worktree in one step. Without a worktree argument the field stays empty.
        session.setHostBinding([&] {
            HostSessionBinding binding{&link};
            binding.info.worktree = worktree;
            return binding;
        }());
        view = std::make_unique<CrownChatView>(&session, std::nullopt);
        // Replaced before a test can send anything, so delivery checks and error timeouts land in
        // `delays` and start no real timer.
        view->setScheduler(delays.scheduler());
        view->resize(700, 500);
        view->show();
    }
    ChatInputTextView *input() const { return view->inputView(); }
};

struct Key
{
    int key;
    Qt::KeyboardModifiers modifiers;
    QString text;
};

// A speech engine without a microphone. `start` keeps the result callback so that the test can
// play the recogniser, passing false for an interim text and true for the final one; setting
// `failure` makes the next start refuse with that reason.
struct FakeEngine : VoiceManager::Engine
{
    std::optional<QString> failure;
    OnResult onResult;
    int stops = 0;
    std::optional<QString> recognitionUnavailable() override { return std::nullopt; }
    bool hasInputDevice() override { return true; }
    std::optional<QString> start(OnResult result) override
    {
        // A refused start returns before the callback is stored, so `onResult` then still holds
        // the one from the last successful start.
        if (failure)
            return failure;
        onResult = std::move(result);
        return std::nullopt;
    }
    void stopAudio() override { ++stops; }
    void cancel() override {}
};

// The model catalog the application reads, with a manifest listing these models and efforts.
void writeCatalog(const QList<ModelCatalogEntry> &models, const QStringList &efforts)
{
    // The catalog is filled through its cache file, by encoding a snapshot and loading it back, so
    // the models pass through the real encoder and loader. The efforts apply to the whole "claude"
    // list, not to one model.
    ModelCatalogSnapshot snapshot;
    snapshot.savedAt = QDateTime::currentDateTimeUtc();
    AgentModelList list;
    list.models = models;
    list.efforts = efforts;
    snapshot.manifest = ModelCatalogSnapshot::ManifestRecord{QDateTime::currentDateTimeUtc(), {{"claude", list}}};
    // Opening a QFile for writing does not create missing folders, so the cache folder has to be
    // made first.
    QDir().mkpath(QFileInfo(ModelCatalog::shared().cachePath()).absolutePath());
    QFile file(ModelCatalog::shared().cachePath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(snapshot.encode());
    // Closed before the load, so that buffered bytes have reached the file when the catalog reads
    // it.
    file.close();
    QVERIFY(ModelCatalog::shared().loadFromDisk());
}

} // namespace


// Each test builds its own session and view, so no field text, row or ticket carries over from one
// test, or one data row, to the next.
class CrownChatComposerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void keys_data()
    {
        QTest::addColumn<QList<Key>>("keys");
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<QString>("field");
        const Key h{Qt::Key_H, Qt::NoModifier, "h"};
        const Key i{Qt::Key_I, Qt::NoModifier, "i"};
        const Key blank{Qt::Key_Space, Qt::NoModifier, " "};
        const Key ret{Qt::Key_Return, Qt::NoModifier, "\r"};
        // The blanks around the word are dropped: space, h, i, space, Return sends "hi" and
        // empties the field.
        QTest::newRow("Return sends the trimmed text")
            << QList<Key>{blank, h, i, blank, ret} << QStringList{"hi\u23CE"} << "";
        QTest::newRow("keypad Enter sends")
            << QList<Key>{h, i, Key{Qt::Key_Enter, Qt::KeypadModifier, "\r"}} << QStringList{"hi\u23CE"} << "";
        // With Shift held, Return edits and does not send, so nothing is recorded and the field
        // holds both lines.
        QTest::newRow("Shift+Return breaks the line")
            << QList<Key>{h, Key{Qt::Key_Return, Qt::ShiftModifier, "\r"}, i} << QStringList{} << "h\ni";
        QTest::newRow("Shift+keypad Enter breaks the line")
            << QList<Key>{h, Key{Qt::Key_Enter, Qt::ShiftModifier | Qt::KeypadModifier, "\r"}} << QStringList{}
            << "h\n";
        // Trimming leaves nothing to send, and the field keeps both blanks instead of being
        // cleared as after a real send.
        QTest::newRow("blanks are not sent and stay") << QList<Key>{blank, blank, ret} << QStringList{} << "  ";
        QTest::newRow("a line break inside is sent")
            << QList<Key>{h, Key{Qt::Key_Return, Qt::ShiftModifier, "\r"}, i, ret} << QStringList{"h\ni\u23CE"}
            << "";
    }
    void keys()
    {
        QFETCH(QList<Key>, keys);
        QFETCH(QStringList, sent);
        QFETCH(QString, field);
        HostCrown crown;
        for (const Key &k : keys)
            QTest::keyClick(crown.input(), Qt::Key(k.key), k.modifiers);
        QCOMPARE(crown.link.sent, sent);
        QCOMPARE(crown.input()->toPlainText(), field);
        // Each sent text shows at once as a faint pending row.
        QCOMPARE(crown.view->pendingRows().size(), sent.size());
        // The effect's opacity is what makes a row look pending. A row must not count as queued
        // here, since its text went straight to the link. When nothing was sent the loop has no
        // rows to visit.
        for (ChatOwnerRowView *row : crown.view->pendingRows()) {
            auto *effect = qobject_cast<QGraphicsOpacityEffect *>(row->graphicsEffect());
            QVERIFY(effect);
            QCOMPARE(effect->opacity(), CrownChatView::kPendingAlpha);
            QVERIFY(!row->isQueued());
        }
        // No data row sends more than once, so there is either no delivery check or exactly one.
        QCOMPARE(crown.delays.delays(), sent.isEmpty() ? QList<int>{} : QList<int>{CrownChatView::kDeliveryCheckDelayMs});
    }

    // The placeholder shows exactly while the field is empty; the send button needs a
    // character that is not blank; the field grows to eight lines, then scrolls.
    void fieldFollowsItsText()
    {
        HostCrown crown;
        CrownChatView &view = *crown.view;
        QCOMPARE(view.inputHeight(), CrownChatView::kInitialInputHeight);
        QVERIFY(!view.placeholder()->isHidden());
        QCOMPARE(view.placeholder()->text(), QStringLiteral("Message the crown \u00B7 / commands, @ files"));
        QVERIFY(!view.sendButton()->isEnabled());
        // A blank separates the two rules: it is text, so the placeholder goes, but it is nothing
        // worth sending, so the button stays disabled.
        QTest::keyClick(crown.input(), Qt::Key_Space);
        QVERIFY(view.placeholder()->isHidden());
        QVERIFY(!view.sendButton()->isEnabled());
        // Measured with a character in the field and used as the baseline below: a second
        // character must not change it, and clearing the field must bring it back.
        const int oneLine = view.inputHeight();
        QTest::keyClick(crown.input(), Qt::Key_A);
        QVERIFY(view.sendButton()->isEnabled());
        QCOMPARE(view.sendButton()->property("tint").value<QColor>(), Theme::accent());
        QCOMPARE(view.inputHeight(), oneLine);
        // Three breaks make four lines, still below the limit of eight, so the field must have
        // grown without being capped.
        for (int n = 0; n < 3; ++n)
            QTest::keyClick(crown.input(), Qt::Key_Return, Qt::ShiftModifier);
        const int fourLines = view.inputHeight();
        QVERIFY2(fourLines > oneLine, qPrintable(QStringLiteral("%1 %2").arg(fourLines).arg(oneLine)));
        // Twenty more breaks make 24 lines, far past the limit, so the height read next is the cap
        // and not the height of the text.
        for (int n = 0; n < 20; ++n)
            QTest::keyClick(crown.input(), Qt::Key_Return, Qt::ShiftModifier);
        const int capped = view.inputHeight();
        QVERIFY(capped > fourLines);
        const double h = QFontMetricsF(crown.input()->font()).lineSpacing();
        // Rounding happens once, after multiplying. A line spacing of 17.2 gives 137.6 and so 138
        // plus the inset, whereas rounding each line up first would give 144.
        QCOMPARE(capped, int(std::ceil(8 * h)) + ChatInputTextView::kVerticalInset);
        crown.input()->clear();
        QVERIFY(!view.placeholder()->isHidden());
        QCOMPARE(view.inputHeight(), oneLine);
        QVERIFY(!view.sendButton()->isEnabled());
        // Nothing would be typed of a lone control character: nothing is sent.
        crown.input()->setPlainText(QStringLiteral("\u0007"));
        QTest::keyClick(crown.input(), Qt::Key_Return);
        QVERIFY(crown.link.sent.isEmpty());
        QCOMPARE(crown.input()->toPlainText(), QStringLiteral("\u0007"));
    }

    // Compact sends the command and shows no row.
    void compactSendsWithoutARow()
    {
        HostCrown crown;
        crown.view->compactButton()->click();
        QCOMPARE(crown.link.sent, QStringList{"/compact\u23CE"});
        QVERIFY(crown.view->pendingRows().isEmpty());
        QVERIFY(crown.view->rows().isEmpty());
        // With no pending row there is nothing whose delivery could be checked, so no delayed work
        // may be left behind.
        QVERIFY(crown.delays.pending.isEmpty());
    }

    // Pastes into a host crown: an image uploads and its host path is inserted, text
    // pastes as text; a second upload while one runs beeps and starts nothing.
    void hostPastesUpload()
    {
        HostCrown crown;
        QClipboard *clipboard = QGuiApplication::clipboard();
        clipboard->setText(QStringLiteral("plain words"));
        crown.input()->paste();
        QCOMPARE(crown.input()->toPlainText(), QStringLiteral("plain words"));
        QVERIFY(crown.link.uploads.isEmpty());

        QImage image(4, 4, QImage::Format_ARGB32);
        image.fill(Qt::red);
        // setMimeData passes ownership to the clipboard, so the object must not be deleted here.
        auto *data = new QMimeData;
        data->setImageData(image);
        clipboard->setMimeData(data);
        crown.input()->paste();
        QCOMPARE(crown.link.uploads.size(), 1);
        QCOMPARE(crown.link.uploads[0].size(), 1);
        QCOMPARE(crown.link.uploads[0][0].kind, HostUploadSource::Kind::data);
        // Raw image data brings no file name, so the chat has to make one up. Only the extension
        // is fixed; the rest of the name is left open.
        QVERIFY(crown.link.uploads[0][0].name.endsWith(QStringLiteral(".png")));
        QVERIFY(crown.view->isUploading());
        QCOMPARE(crown.view->stateText(), QStringLiteral("Uploading to the host\u2026"));
        // 50 of 200 gives the 25% in the status. The file name shown is the one in the progress
        // report, not the name the upload was started with.
        crown.link.progress({QStringLiteral("shot.png"), 0, 1, 50, 200});
        QCOMPARE(crown.view->stateText(), QStringLiteral("Uploading shot.png to the host\u2026 25%"));
        QCOMPARE(crown.view->stateTextColour(), Theme::text2());

        crown.input()->paste(); // a second one while the first runs
        // Still one upload, which also means the link holds the first upload's completion, so the
        // `finish` below answers the right one.
        QCOMPARE(crown.link.uploads.size(), 1);

        crown.link.finish(QList<HostUploadedFile>{{QStringLiteral("/host/proj/my shot.png"), QStringLiteral("my shot.png")}});
        QVERIFY(!crown.view->isUploading());
        // The path contains a space and is therefore put in single quotes. It is set off from the
        // words before it by a blank, and another blank follows so that typing can go on.
        QCOMPARE(crown.input()->toPlainText(), QStringLiteral("plain words '/host/proj/my shot.png' "));
        QCOMPARE(crown.view->stateText(), QString());
    }

    // A failed upload shows its reason in red for six seconds, then the state word.
    void failedUploadShowsSixSeconds()
    {
        HostCrown crown;
        // A state with a visible word is set first, so the end of the test can tell a restored
        // state from a status that was merely cleared.
        crown.session.setState(SessionState::userInput);
        crown.view->refreshState();
        QCOMPARE(crown.view->stateText(), QStringLiteral("Input"));
        crown.view->uploadToHost({HostUploadSource::fromData(QStringLiteral("a.png"), "x")},
                                 CrownChatView::UploadInsertion::paths);
        crown.link.finish(HostUpload::Failure{HostUpload::Failure::Kind::tooLarge, QStringLiteral("a.png"), 2048});
        // 2048 bytes is about 0.002 MB and shows as 0.0 with one decimal. The size comes from the
        // failure passed to `finish`.
        QCOMPARE(crown.view->stateText(), QStringLiteral("Upload failed: a.png is 0.0 MB \u2014 the host takes up to 50.0 MB"));
        QCOMPARE(crown.view->stateTextColour(), Theme::red());
        // The only delayed work is the one that takes the error down again; running it brings back
        // both the word and its usual colour.
        QCOMPARE(crown.delays.delays(), QList<int>{CrownChatView::kUploadErrorMs});
        crown.delays.runAll();
        QCOMPARE(crown.view->stateText(), QStringLiteral("Input"));
        QCOMPARE(crown.view->stateTextColour(), Theme::text3());
    }

    // A cancelled upload clears its status without a word.
    void cancelledUploadIsSilent()
    {
        HostCrown crown;
        crown.view->uploadToHost({HostUploadSource::fromData(QStringLiteral("a.png"), "x")},
                                 CrownChatView::UploadInsertion::paths);
        crown.link.finish(HostUpload::Failure{HostUpload::Failure::Kind::cancelled, {}, 0});
        QCOMPARE(crown.view->stateText(), QString());
        // No error is shown, so there is no timeout to take one down.
        QVERIFY(crown.delays.pending.isEmpty());
        QVERIFY(!crown.view->isUploading());
    }

    // The ring of a crown on a host opens the host's meters (here: the one Grok account
    // the host reported), not this computer's.
    void ringOfAHostCrownShowsTheHostsMeters()
    {
        HostCrown crown;
        AgentLimits limits;
        limits.fiveHour = LimitWindow{30, std::nullopt};
        // The limits go in encoded, in the form the link adopts from a host, and name an agent
        // other than the session's own "claude".
        crown.link.adoptLimits({{"agent", "grok"}, {"limits", HostLimitsWire::encode(limits)}});
        crown.view->limitsClicked();
        QVERIFY(crown.view->usagePopover() && crown.view->usagePopover()->content());
        QStringList shown;
        for (const QRVNUsageAgentSpec &spec : crown.view->usagePopover()->content()->specs())
            shown << spec.agentID;
        // Exactly one entry: the host's "grok" account appears, and the session's own agent is not
        // added to it.
        QCOMPARE(shown, QStringList{"grok"});
    }

    // A link without a client fails the upload as an offline client does, after the call returns.
    void linkWithoutClientFailsOffline()
    {
        HostProjectLink link;
        Session session(QStringLiteral("crown"), std::nullopt, AgentRegistry::provider(QStringLiteral("claude")));
        session.setHostBinding(HostSessionBinding{&link});
        CrownChatView view(&session, {});
        view.uploadToHost({HostUploadSource::fromData(QStringLiteral("a.png"), "x")},
                          CrownChatView::UploadInsertion::paths);
        // The upload must still be running when the call returns; the failure may only arrive once
        // the event loop turns, which the retrying comparison below allows for.
        QVERIFY(view.isUploading());
        QTRY_COMPARE(view.stateText(), QStringLiteral("Upload failed: not connected to the host"));
        QVERIFY(!view.isUploading());
    }

    // Attaching on a host uploads the chosen files and mentions them relative to the host
    // session's folder; locally the chosen paths are mentioned relative to the project.
    void attachMentions()
    {
        // Answers are queued in `files` before each click, because the button asks for its files
        // during the click itself.
        ScriptedDialogPresenter dialogs;
        {
            HostCrown crown(QStringLiteral("/host/proj/wt"));
            dialogs.files.push_back(QStringList{"/local/a.txt", "/local/b c.txt"});
            crown.view->attachButton()->click();
            QCOMPARE(dialogs.fileChoices.size(), 1);
            QCOMPARE(dialogs.fileChoices[0].prompt, QStringLiteral("Attach"));
            QCOMPARE(dialogs.fileChoices[0].message,
                     QStringLiteral("Files to upload to the host and mention as @paths"));
            QVERIFY(!dialogs.fileChoices[0].allowFolders);
            QCOMPARE(crown.link.uploads.size(), 1);
            QCOMPARE(crown.link.uploads[0][1].url, QUrl::fromLocalFile(QStringLiteral("/local/b c.txt")));
            // The text changes while the upload is still running. The mentions go in at the cursor
            // when the upload finishes, so the cursor is moved to the end first.
            crown.input()->setPlainText(QStringLiteral("see"));
            crown.input()->moveCursor(QTextCursor::End);
            crown.link.finish(QList<HostUploadedFile>{{QStringLiteral("/host/proj/wt/a.txt"), QStringLiteral("a.txt")},
                                                      {QStringLiteral("/elsewhere/b c.txt"), QStringLiteral("b c.txt")}});
            // The first file lies in the session's folder and is shortened to its relative path;
            // the second lies elsewhere and keeps its full path, with its space unquoted. "see"
            // ends without a blank, so one is added before the first mention.
            QCOMPARE(crown.input()->toPlainText(), QStringLiteral("see @a.txt @/elsewhere/b c.txt "));
        }
        // A project folder and no host binding make this a local crown: its files are mentioned
        // where they are, and folders may be chosen too.
        Session local(QStringLiteral("crown"), QStringLiteral("/proj"), AgentRegistry::provider(QStringLiteral("claude")));
        CrownChatView view(&local, {});
        view.show();
        view.inputView()->setPlainText(QStringLiteral("look "));
        view.inputView()->moveCursor(QTextCursor::End);
        dialogs.files.push_back(QStringList{"/proj/src/a.cpp", "/proj", "/other/x"});
        view.attachButton()->click();
        QCOMPARE(dialogs.fileChoices.last().message, QStringLiteral("Files to mention as @paths"));
        QCOMPARE(dialogs.fileChoices.last().startDirectory, QStringLiteral("/proj"));
        QVERIFY(dialogs.fileChoices.last().allowFolders);
        // Only a path below the project is shortened. The project folder itself has no relative
        // name and stays "/proj", like the path outside it. "look " already ends in a blank, so no
        // second one is added.
        QCOMPARE(view.inputView()->toPlainText(), QStringLiteral("look @src/a.cpp @/proj @/other/x "));
        dialogs.files.push_back(std::nullopt); // cancelled
        view.attachButton()->click();
        QCOMPARE(view.inputView()->toPlainText(), QStringLiteral("look @src/a.cpp @/proj @/other/x "));
    }

    // Dictation from the microphone writes into the field; a failed start leaves the
    // button idle and takes no text.
    void dictationWritesIntoTheField()
    {
        auto engine = std::make_unique<FakeEngine>();
        // Taken before ownership moves into the voice manager, and valid for as long as that
        // manager lives.
        FakeEngine *fake = engine.get();
        Delays voiceDelays;
        VoiceManager voice(
            std::move(engine),
            [&voiceDelays](int ms, std::function<void()> fn) {
                // Delayed voice work is collected but not run in this test. The function handed
                // back for it does nothing.
                voiceDelays.pending.append({ms, std::move(fn)});
                return std::function<void()>([] {});
            },
            [](const QString &) {});
        // Declared after the voice manager, so that the view, which is given a pointer to it, is
        // destroyed first.
        HostCrown crown;
        crown.view->setVoiceManager(&voice);
        QCOMPARE(crown.view->micSymbol(), QStringLiteral("mic"));
        crown.input()->setPlainText(QStringLiteral("note:"));
        crown.input()->moveCursor(QTextCursor::End);
        crown.view->micButton()->click();
        QVERIFY(voice.isListening());
        QVERIFY(crown.view->micOwnsDictation());
        QCOMPARE(crown.view->micSymbol(), QStringLiteral("mic.fill"));
        QCOMPARE(crown.view->micButton()->property("tint").value<QColor>(), Theme::accent());
        fake->onResult(QStringLiteral("hello there"), false);
        crown.view->micButton()->click(); // stop
        QCOMPARE(fake->stops, 1);
        QTRY_COMPARE(crown.view->micSymbol(), QStringLiteral("mic"));
        // The final result arrives after the stop, when the button already looks idle. The text
        // must still reach the field, with a blank after "note:", and only then is it checked that
        // the button has given up the dictation.
        fake->onResult(QStringLiteral("hello there"), true);
        QTRY_COMPARE(crown.input()->toPlainText(), QStringLiteral("note: hello there"));
        QVERIFY(!crown.view->micOwnsDictation());

        fake->failure = QStringLiteral("no microphone");
        crown.view->micButton()->click();
        QVERIFY(!voice.isListening());
        QVERIFY(!crown.view->micOwnsDictation());
        // With no sink left after the refused start, a later transcription has no way into this
        // field.
        QVERIFY(!voice.transcriptionSink);
        QCOMPARE(crown.view->micSymbol(), QStringLiteral("mic"));
    }

    // The chip names the model and effort; its popover lists the catalog's models, checks
    // the current one (letter case aside) and shows the session's effort; a pick types
    // the switch, refreshes the chip and closes the popover.
    void picks_data()
    {
        QTest::addColumn<QString>("pick"); // model:<id> or effort:<name>
        QTest::addColumn<bool>("exited");
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<QString>("checkedModel");
        QTest::addColumn<QString>("checkedEffort"); // empty: none
        QTest::newRow("a model") << "model:claude-sonnet-4-5" << false << QStringList{"/model claude-sonnet-4-5\u23CE"}
                                 << "claude-sonnet-4-5" << "";
        QTest::newRow("an effort") << "effort:high" << false << QStringList{"/effort high\u23CE"}
                                   << "claude-opus-4-1" << "high";
        // The pick is made as usual, but nothing is sent, so the earlier model must still be the
        // checked one when the popover opens again.
        QTest::newRow("an exited session switches nothing")
            << "model:claude-sonnet-4-5" << true << QStringList{} << "claude-opus-4-1" << "";
    }
    void picks()
    {
        QFETCH(QString, pick);
        QFETCH(bool, exited);
        QFETCH(QStringList, sent);
        QFETCH(QString, checkedModel);
        QFETCH(QString, checkedEffort);
        writeCatalog({ModelCatalogEntry{QStringLiteral("claude-opus-4-1"), QStringLiteral("Opus 4.1"), {}, {}, false},
                      ModelCatalogEntry{QStringLiteral("claude-sonnet-4-5"), std::nullopt, {}, {}, false}},
                     {QStringLiteral("low"), QStringLiteral("medium"), QStringLiteral("high")});
        HostCrown crown;
        // Spelled with capitals, unlike the catalog's id, so the lookup of the display name and
        // the check mark both have to ignore letter case.
        crown.session.setModel(QStringLiteral("Claude-Opus-4-1"));
        if (exited)
            crown.session.setState(SessionState::exited);
        crown.view->refreshComposerChrome();
        QVERIFY(!crown.view->modelChip()->isHidden());
        // The expected text is built with the same formatter and catalog lookup, so this checks
        // that the chip uses them with no effort set; the trailing blank is the chip's own.
        QCOMPARE(crown.view->modelChip()->text(),
                 ChatComposerFormat::modelChip(ModelCatalog::shared().displayName(QStringLiteral("Claude-Opus-4-1"),
                                                                                  crown.session.agent()),
                                               std::nullopt)
                     + QLatin1Char(' '));

        crown.view->modelChip()->click();
        QVERIFY(crown.view->modelPopover() && crown.view->modelPopover()->isVisible());
        ChatModelPopoverController *picker = crown.view->modelPopoverController();
        QCOMPARE(picker->modelButtons().size(), 2);
        QCOMPARE(picker->modelButtons()[0]->objectName(), QStringLiteral("claude-opus-4-1"));
        QCOMPARE(ChatModelPopoverController::titleFor(QStringLiteral("claude-opus-4-1"),
                                                      ModelCatalogEntry{QStringLiteral("claude-opus-4-1"),
                                                                        QStringLiteral("Opus 4.1"), {}, {}, false}),
                 QStringLiteral("Opus 4.1\nclaude-opus-4-1"));
        QVERIFY(picker->isChecked(picker->modelButtons()[0]));
        QVERIFY(!picker->isChecked(picker->modelButtons()[1]));
        QCOMPARE(picker->efforts(), (QStringList{"low", "medium", "high"}));
        for (QToolButton *effort : picker->effortButtons())
            QVERIFY(!effort->isChecked());

        // Takes everything after the first colon: "model:claude-sonnet-4-5" gives
        // "claude-sonnet-4-5" and "effort:high" gives "high".
        const QString value = pick.section(QLatin1Char(':'), 1);
        if (pick.startsWith(QLatin1String("model:"))) {
            for (QToolButton *button : picker->modelButtons()) {
                if (button->objectName() == value)
                    button->click();
            }
        } else {
            // Effort names and buttons run in parallel, so the position of "high" in the names, 2,
            // picks the third button.
            picker->effortButtons()[picker->efforts().indexOf(value)]->click();
        }
        QCOMPARE(crown.link.sent, sent);
        // The popover closes after a pick even when the exited session sent nothing.
        QVERIFY(!crown.view->modelPopover());
        const QString chipEffort = checkedEffort.isEmpty() ? QString() : QStringLiteral(" \u00B7 ") + checkedEffort;
        QVERIFY2(crown.view->modelChip()->text().endsWith(chipEffort + QLatin1Char(' ')),
                 qPrintable(crown.view->modelChip()->text()));

        // Open again: the new choice is checked, at most one effort shows.
        crown.view->modelChip()->click();
        // Fetched anew, because the pick closed the popover that the earlier controller belonged
        // to.
        picker = crown.view->modelPopoverController();
        for (QToolButton *button : picker->modelButtons())
            QCOMPARE(picker->isChecked(button), button->objectName() == checkedModel);
        // An empty `checkedEffort` equals none of the names, so in that case every effort button
        // must be unchecked.
        for (qsizetype i = 0; i < picker->effortButtons().size(); ++i)
            QCOMPARE(picker->effortButtons()[i]->isChecked(), picker->efforts()[i] == checkedEffort);
        // A second click on the chip closes it.
        crown.view->modelChipClicked();
        QVERIFY(!crown.view->modelPopover());
    }

    // The send queue's report of a failed send marks that message at once; a report for
    // another session or ticket changes nothing.
    void failedSendShowsNotDelivered()
    {
        HostCrown crown;
        crown.input()->setPlainText(QStringLiteral("first"));
        QTest::keyClick(crown.input(), Qt::Key_Return);
        crown.input()->setPlainText(QStringLiteral("second"));
        QTest::keyClick(crown.input(), Qt::Key_Return);
        QCOMPARE(crown.link.sent.size(), 2);
        // Posted without a sender object, so the view has to recognise its own message by the
        // session id and ticket in the user info.
        const auto fail = [&](const QUuid &session, qint64 ticket) {
            NotificationCenter::defaultCenter().post(
                Session::sessionSendDidFail, nullptr,
                {{QString(Session::sessionIDKey), QVariant::fromValue(session)}, {QString(Session::ticketKey), ticket}});
        };
        // Each of these two reports gets one half right: ticket 2 exists but belongs to another
        // session here, and ticket 9 was not handed out by this link.
        fail(QUuid::createUuid(), 2);
        fail(crown.session.id(), 9);
        for (ChatOwnerRowView *row : crown.view->pendingRows())
            QVERIFY(!row->isUndelivered());
        fail(crown.session.id(), 2);
        QVERIFY(!crown.view->pendingRows()[0]->isUndelivered());
        QVERIFY(crown.view->pendingRows()[1]->isUndelivered());
        QCOMPARE(crown.view->pendingRows()[1]->deliveryText(), QStringLiteral("Not delivered"));
        // Sending it again keeps the row in its place and clears the mark.
        crown.view->pendingRows()[1]->resendButton()->click();
        QCOMPARE(crown.link.sent.last(), QStringLiteral("second\u23CE"));
        QVERIFY(!crown.view->pendingRows()[1]->isUndelivered());
        // The resent message is still the second pending row and the last row of the chat, so no
        // new row was added below it.
        QCOMPARE(crown.view->rows().last(), crown.view->pendingRows()[1]);
    }

    // The ring's tooltip says what it can, else its fallback; it hides for an agent
    // without a limits service.
    void ringTooltip()
    {
        HostCrown crown;
        QCOMPARE(crown.view->limitsRing()->toolTip(), QStringLiteral("Subscription limits \u2014 no usage data yet"));
        AgentLimits limits;
        limits.fiveHour = LimitWindow{40, std::nullopt};
        crown.session.setLimits(limits);
        crown.session.setContextPercent(12.5);
        // The tooltip is read after this notification, once limits and context are both set. 12.5
        // and 40 become one line each; no other window is set, so no third line appears.
        crown.session.postChange(Session::sessionUsageDidChange);
        QCOMPARE(crown.view->limitsRing()->toolTip(), QStringLiteral("Context 12.5%\n5-hour 40%"));
        QCOMPARE(crown.view->limitsRing()->limits, std::optional<AgentLimits>(limits));
        // Compared with the agent's own answer rather than a fixed value, so the test holds
        // whether or not this agent has a limits service.
        QCOMPARE(crown.view->limitsRing()->isHidden(), crown.session.agent().limitsService() == nullptr);
    }
};

QRVN_TEST(CrownChatComposerTest)
} // namespace TestFile_CrownChatComposerTest

#include "CrownChatComposerTest.moc"
