/*
 * Shows the diff and recap of one branch, takes the owner's decision on it and passes the outcome
 * to the completion given to present(). Diff loading, the check for gh and the remote, pull
 * requests and local merges run on other threads; their results return through queued calls on the
 * GUI thread, where a review number or probe generation tells whether they still belong to the
 * review on show. Merging and opening a pull request wait until the diff read has answered. The
 * panel is either expanded as a card or parked as a pill, and a one-second countdown may end in
 * the same merge path as a click. The completion is emptied before it is called, so one review
 * answers its caller once.
 */
#include "QRVNDiffReviewPanel.h"

#include "Agent/Providers/AgentBinaryResolver.h"
#include "AppSettings.h"
#include "Orchestration/SystemPRCommandRunner.h"
#include "Platform/UrlOpener.h"
#include "Host/HostDecisions.h"
#include "Orchestration/OrchestrationService.h"
#include "QRVNReviewPill.h"
#include "QRVNReviewShadow.h"
#include "SlicedWork.h"
#include "Telemetry/TelemetryPing.h"
#include "Theme.h"
#include "Updates/CriticalOperation.h"
#include "WorktreeManager.h"
#include "WindowText.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextEdit>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <thread>

namespace {

// Doubles as a gate reason: while m_prGateReason holds this text the PR button stays off, until
// the probe replaces or clears it.
const QString kPRChecking = QStringLiteral("Checking GitHub CLI and remote…");

// The disclosed recap's height: its text plus the view's insets, within these bounds.
constexpr int kRecapInsets = 12;
constexpr int kRecapMinHeight = 40;
constexpr int kRecapMaxHeight = 200;

// Files or commits of a recap written per step.
constexpr int kRecapEntriesPerStep = 100;

// Where a slice of the diff that starts at `from` ends: after a line where it can, so that
// each slice lands as whole lines, and never inside a surrogate pair or a CR LF.
qsizetype diffSliceEnd(const QString &text, qsizetype from)
{
    // Counted in UTF-16 units. A text of 70,000 units without a line break is cut at 32,768 and
    // 65,536, so it lands in three slices.
    constexpr qsizetype kSlice = 32 * 1024;
    if (text.size() - from <= kSlice)
        return text.size();
    // The search runs backwards from the slice's last unit, so a newline exactly there counts. It
    // may also run past the start of the slice: a result below `from`, or -1, means that this
    // slice holds no newline.
    const qsizetype to = from + kSlice;
    const qsizetype newline = text.lastIndexOf(QLatin1Char('\n'), to - 1);
    if (newline >= from)
        return newline + 1;
    // One line longer than a slice has to be cut in its middle. Leaving the last unit for the next
    // slice keeps a pair together, and the slice still advances by 32,767 units.
    const QChar last = text.at(to - 1);
    return last.isHighSurrogate() || last == QLatin1Char('\r') ? to - 1 : to;
}

QFont monoFont(double points, QFont::Weight weight = QFont::Normal)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(points);
    font.setWeight(weight);
    return font;
}

QString colourCss(const QColor &colour)
{
    // HexArgb puts the alpha first, as Qt style sheets read an eight-digit colour, so translucent
    // theme colours keep their alpha.
    return colour.name(QColor::HexArgb);
}

// git reads a leading "-" as an option: such a name never reaches it.
std::optional<QString> refusedName(const QString &branch, const QString &base)
{
    // The branch is looked at first, so when both names start with '-' the message names the
    // branch.
    for (const QString &name : {branch, base})
        if (name.startsWith(QLatin1Char('-')))
            return QStringLiteral("Refused: the branch name '%1' starts with '-'").arg(name);
    return std::nullopt;
}

// Takes the first text that is not empty, "error" before "output". A key that is absent or not a
// string reads as empty and is passed over, so the caller always gets some words to show.
QString mergeError(const QJsonObject &result)
{
    for (const char *key : {"error", "output"}) {
        const QString text = result.value(QLatin1String(key)).toString();
        if (!text.isEmpty())
            return text;
    }
    return QStringLiteral("git error");
}

// A result without a "merged" key reads as false and becomes a failure. The owner's choice travels
// with a successful outcome, which tells the caller whether deletion was asked for too.
ReviewOutcome outcomeOf(const QJsonObject &result, QRVNDiffReviewPanel::MergeChoice choice)
{
    if (result.value(QStringLiteral("merged")).toBool())
        return ReviewOutcome::merged(result.value(QStringLiteral("output")).toString(),
                                     choice == QRVNDiffReviewPanel::MergeChoice::mergeAndDelete);
    return ReviewOutcome::failed(mergeError(result));
}

} // namespace

QRVNDiffReviewPanel::QRVNDiffReviewPanel(QWidget *parent)
    : QWidget(parent)
{
    build();
    // Qt shows child widgets together with their parent unless they were hidden explicitly, so the
    // panel hides itself until a review is presented. This also runs syncShadow(), so it comes
    // after build().
    setVisible(false);
}

QRVNDiffReviewPanel::~QRVNDiffReviewPanel()
{
    // The shadow is a child of the panel's parent, not of the panel, so Qt would not delete it
    // along with the panel.
    delete m_shadow;
    removeEscMonitor();
    // A panel freed without its window's closing step must not leave a caller waiting.
    answer(m_lastFailure ? ReviewOutcome::failed(*m_lastFailure) : ReviewOutcome::declined());
}

// Creates the widgets once for the panel's whole life; present() only resets them. The other
// methods use these pointers without a null check, so this has to run first. The shadow is the
// exception, made on demand by syncShadow().
void QRVNDiffReviewPanel::build()
{
    m_chrome = new QWidget(this);
    // The style sheet selects by this name, which keeps the card's border and background off the
    // widgets inside it.
    m_chrome->setObjectName(QStringLiteral("reviewChrome"));
    m_chrome->setAttribute(Qt::WA_StyledBackground);
    m_chrome->setStyleSheet(QStringLiteral("#reviewChrome { background: %1; border: 1px solid %2; border-radius: 8px; }")
                                .arg(colourCss(Theme::bg()), colourCss(Theme::surface3())));

    m_titleLabel = new QLabel(m_chrome);
    m_titleLabel->setTextFormat(Qt::PlainText); // session and branch names
    m_titleLabel->setFont(monoFont(12, QFont::Medium));
    m_titleLabel->setStyleSheet(QStringLiteral("color: %1;").arg(colourCss(Theme::text1())));

    m_recapToggle = new QPushButton(m_chrome);
    m_recapToggle->setFlat(true);
    m_recapToggle->setFont(monoFont(11, QFont::Medium));
    m_recapToggle->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; border: none; text-align: left; }").arg(colourCss(Theme::text2())));
    connect(m_recapToggle, &QPushButton::clicked, this, &QRVNDiffReviewPanel::toggleRecap);

    const QString viewStyle = QStringLiteral("color: %1; background: %2;")
                                  .arg(colourCss(Theme::text1()), colourCss(Theme::surface1()));
    m_recapView = new QTextEdit(m_chrome);
    m_recapView->setReadOnly(true);
    m_recapView->setLineWrapMode(QTextEdit::NoWrap);
    m_recapView->setFont(monoFont(11));
    m_recapView->setStyleSheet(viewStyle);
    m_recapView->document()->setDocumentMargin(6);
    m_recapView->document()->setUndoRedoEnabled(false);

    m_textView = new QPlainTextEdit(m_chrome);
    m_textView->setReadOnly(true);
    m_textView->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_textView->setFont(monoFont(11));
    m_textView->setStyleSheet(viewStyle);
    // Read-only text is never undone: an undo stack would only copy the diff once more.
    m_textView->document()->setUndoRedoEnabled(false);
    // The two fills run independently, so a long diff does not hold back the recap. stopFilling()
    // ends both.
    m_diffFill = new SlicedWork(this);
    m_recapFill = new SlicedWork(this);

    // Its own row above the buttons: a git failure runs to several lines, which wrap there
    // instead of spilling under the buttons.
    m_statusLabel = new QLabel(m_chrome);
    m_statusLabel->setTextFormat(Qt::PlainText); // git's words, branch names
    m_statusLabel->setFont(monoFont(10));
    m_statusLabel->setTextFormat(Qt::PlainText);
    m_statusLabel->setWordWrap(true);
    // With no minimum width and an ignored size hint, a long message wraps within the width the
    // label is given instead of forcing the panel wider.
    m_statusLabel->setMinimumWidth(0);
    m_statusLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Minimum);

    auto button = [this](const QString &text, const QString &tip) {
        auto *b = new QPushButton(text, m_chrome);
        b->setToolTip(tip);
        return b;
    };
    m_laterBtn = button(QStringLiteral("Read First"),
                        QStringLiteral("Put this review aside and read the report first. Nothing is answered — it "
                                       "waits as a pill in the corner."));
    m_prBtn = button(QStringLiteral("Create PR"), kPRChecking);
    m_justMergeBtn = button(QStringLiteral("Just Merge"),
                            QStringLiteral("Merge only — keeps the worktree and branch in place."));
    // "&&" shows one "&"; a single one would underline the space after it and make Alt+Space
    // a merge.
    m_mergeDeleteBtn = button(QStringLiteral("Merge && Delete Worktree + Branch"),
                              QStringLiteral("Merge, then delete this worktree and its local branch."));
    m_closeBtn = button(QStringLiteral("Close"), QString());
    m_prBtn->setEnabled(false);
    connect(m_laterBtn, &QPushButton::clicked, this, &QRVNDiffReviewPanel::laterClicked);
    connect(m_justMergeBtn, &QPushButton::clicked, this, [this] { mergeClicked(MergeChoice::justMerge); });
    connect(m_mergeDeleteBtn, &QPushButton::clicked, this, [this] { mergeClicked(MergeChoice::mergeAndDelete); });
    connect(m_prBtn, &QPushButton::clicked, this, &QRVNDiffReviewPanel::createPRClicked);
    connect(m_closeBtn, &QPushButton::clicked, this, &QRVNDiffReviewPanel::closeClicked);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addStretch(1);
    for (QPushButton *b : {m_laterBtn, m_prBtn, m_justMergeBtn, m_mergeDeleteBtn, m_closeBtn})
        buttons->addWidget(b);

    auto *column = new QVBoxLayout(m_chrome);
    column->setContentsMargins(12, 16, 12, 14);
    column->setSpacing(0);
    column->addWidget(m_titleLabel);
    column->addSpacing(8);
    column->addWidget(m_recapToggle, 0, Qt::AlignLeft);
    column->addSpacing(6);
    column->addWidget(m_recapView);
    column->addSpacing(10);
    // The only widget in the column with a stretch factor: the diff takes the height that the
    // recap and the status row leave over.
    column->addWidget(m_textView, 1);
    column->addSpacing(10);
    column->addWidget(m_statusLabel);
    column->addSpacing(6);
    column->addLayout(buttons);

    // A child of the panel and not of the card, because park() hides the card while the pill has
    // to stay visible.
    m_pill = new QRVNReviewPill(this);
    // Clicking the pill leaves the keyboard focus in whatever widget the owner was typing in.
    m_pill->setFocusPolicy(Qt::NoFocus);
    m_pill->setCursor(Qt::PointingHandCursor);
    m_pill->setToolTip(QStringLiteral("Open the diff and decide. Nothing is merged until you do."));
    m_pill->hide();
    connect(m_pill, &QPushButton::clicked, this, &QRVNDiffReviewPanel::pillClicked);
    // The parked shadow is drawn from the pill's glow, fade and pop, so each change of these has
    // to reach syncShadow().
    connect(m_pill, &QRVNReviewPill::appearanceChanged, this, &QRVNDiffReviewPanel::syncShadow);

    m_autoMergeTimer = new QTimer(this);
    m_autoMergeTimer->setObjectName(QStringLiteral("autoMergeTimer"));
    // One timeout takes one second off m_autoMergeRemaining. Another interval changes the pace,
    // not the number of ticks.
    m_autoMergeTimer->setInterval(1000);
    connect(m_autoMergeTimer, &QTimer::timeout, this, &QRVNDiffReviewPanel::autoMergeTick);
}

// Replaces whatever review was on show. The old countdown and caller are settled first, then the
// state is reset, and only then does the panel open and the background work start, so that no job
// can report into half-reset state.
void QRVNDiffReviewPanel::present(const QString &worktreePath, const QString &branch, const QString &repoRoot,
                                  bool agentProposed, Completion onComplete)
{
    cancelAutoMerge();
    // This declines only a review that still waits for a decision. While a merge runs,
    // m_completion is empty because mergeClicked() gave it to the job, which reports the real
    // result later.
    answer(ReviewOutcome::declined());
    // From here on, a diff that was loading for the previous review is dropped when it arrives,
    // and a merge finishing for it answers its own caller without touching the panel.
    ++m_review;
    // An earlier merge may still be running. Its end will not clear or set this flag, since
    // mergeFinished() returns early on an older review number.
    m_merging = false;
    // A host's decision replaced here is not declined: it stays pending on the host.
    m_remoteGate.reset();
    m_remoteAutoMergeAt.reset();
    m_remoteEnded = false;
    m_prBtn->show();
    m_recapToggle->show();

    // The root's branch is asked of git once: both names come from the same answer.
    const WorktreeManager worktrees;
    const std::optional<QString> current = worktrees.detectDefaultBranch(repoRoot);
    // The base is what the diff is taken against and what a pull request targets; `into` is where
    // the merge goes. With base "release" recorded and the root on "develop", the diff is against
    // release and the merge goes into develop. With nothing recorded both are develop, and with no
    // branch detected either, both are "main".
    const QString base =
        worktrees.recordedBaseBranch(repoRoot, worktreePath).value_or(current.value_or(QStringLiteral("main")));
    const QString into = current.value_or(base);

    m_pending = Pending{branch, repoRoot, into, base};
    m_completion = std::move(onComplete);
    // Without this, closing the new review would answer its caller with the failure of an earlier
    // one.
    m_lastFailure.reset();

    m_titleLabel->setText(QStringLiteral("Merge  %1  →  %2   (forked from %3)").arg(branch, into, base));
    setStatus(QString(), Theme::text3());
    m_diffAnswered = false;
    setMergeButtonsEnabled(false);
    m_prGateReason = kPRChecking;
    applyPRGate();
    // Stopped before the views are reset, so that no further slice of the previous review's text
    // lands in them.
    stopFilling();
    m_textView->setPlainText(QStringLiteral("Loading diff…"));
    m_recap.reset();
    m_recapView->clear();
    m_recapToggle->setText(recapTitle(m_recapExpanded, m_recap));
    applyRecapDisclosure();

    m_agentProposed = agentProposed;
    m_autoMergeCancelled = false;
    m_laterBtn->setVisible(agentProposed);
    if (agentProposed)
        park();
    else
        expand();

    // Comes after park() or expand(), because only a parked panel lays out its pill with the
    // countdown in it.
    startAutoMergeIfNeeded();
    bringUp();

    if (const std::optional<QString> refusal = refusedName(branch, base)) {
        // The merge gives the same refusal; no diff is coming to wait for.
        m_diffAnswered = true;
        setMergeButtonsEnabled(true);
        m_textView->setPlainText(*refusal);
        setStatus(*refusal, Theme::red());
        m_prGateReason = *refusal;
        applyPRGate();
        m_autoMergeCancelled = true;
        cancelAutoMerge();
        return;
    }
    loadDiffAndRecap(worktreePath, base);
    // Raised before the probe reads it, which makes results of an earlier probe or pull request
    // job stale.
    ++m_probeGeneration;
    runReadinessProbe();
}

// Derives the button from two conditions, no gate reason and an answered diff, and shows the
// reason as its tooltip. It does not look at m_merging: callers that may run during a merge have
// to check that themselves.
void QRVNDiffReviewPanel::applyPRGate()
{
    // Like the merge, a pull request publishes what the owner was shown: none before that.
    m_prBtn->setEnabled(!m_prGateReason && m_diffAnswered);
    m_prBtn->setToolTip(m_prGateReason.value_or(QStringLiteral("Push the branch to origin and open a pull request via gh")));
}

// Looks for gh, the origin remote and the local base branch on a pool thread, since these may take
// a while, and turns the answers into a gate reason. m_pending must be set: its values are copied
// here so that the job reads no member of the panel.
void QRVNDiffReviewPanel::runReadinessProbe()
{
    const quint64 generation = m_probeGeneration;
    const QString root = m_pending->root;
    const QString base = m_pending->base;
    QPointer<QRVNDiffReviewPanel> self(this);
    QThreadPool::globalInstance()->start([self, generation, root, base] {
        const std::optional<QString> gh = AgentBinaryResolver::resolveViaInteractiveShell(QStringLiteral("gh"));
        const WorktreeManager worktrees;
        const bool origin = worktrees.hasOriginRemote(root);
        const bool baseIsLocal = worktrees.branches(root).contains(base);
        // Posted to the application object, which is there even when the panel has been deleted.
        // `self` is tested only back on the GUI thread, where the panel lives and dies.
        QMetaObject::invokeMethod(
            qApp,
            [self, generation, gh, origin, baseIsLocal, base] {
                if (!self || self->m_probeGeneration != generation)
                    return;
                self->m_ghPath = gh;
                // The first condition that fails gives the reason. With gh installed, no origin
                // and an unknown base, the tooltip speaks of the missing origin.
                if (!gh)
                    self->m_prGateReason =
                        QStringLiteral("GitHub CLI (gh) not found on PATH — install it with `sudo apt install gh`");
                else if (!origin)
                    self->m_prGateReason = QStringLiteral("This repository has no 'origin' remote to push to");
                else if (!baseIsLocal)
                    self->m_prGateReason = QStringLiteral("Base branch '%1' is not a local branch").arg(base);
                else
                    self->m_prGateReason.reset();
                // A merge under way keeps the button off until it ends.
                if (!self->m_merging)
                    self->applyPRGate();
            },
            Qt::QueuedConnection);
    });
}

void QRVNDiffReviewPanel::createPRClicked()
{
    // Checks more than the button's state does: m_pending and m_ghPath are dereferenced below, and
    // a review held by a remote gate opens no pull request from here.
    if (!m_pending || !m_ghPath || m_merging || m_remoteGate || m_remoteEnded || !m_diffAnswered)
        return;
    // Copied, so that the job goes on with the names and commit of this click even if present()
    // replaces the review meanwhile.
    const Pending pending = *m_pending;
    const QString ghPath = *m_ghPath;
    // Merging is blocked while the pull request is being made; the result handler turns the
    // buttons on again whether it succeeded or not.
    setMergeButtonsEnabled(false);
    m_prBtn->setEnabled(false);
    setStatus(QStringLiteral("Pushing & creating PR…"), Theme::yellow());
    const quint64 generation = m_probeGeneration;
    // The job shares ownership of the runner, so replacing m_prRunner while it works does not take
    // the runner away.
    std::shared_ptr<const PRCommandRunning> runner = m_prRunner ? m_prRunner : std::make_shared<SystemPRCommandRunner>();
    QPointer<QRVNDiffReviewPanel> self(this);
    QThreadPool::globalInstance()->start([self, generation, pending, ghPath, runner] {
        const QString prefix = QStringLiteral("quorvane/");
        // A branch "quorvane/login" gives the title "login"; a branch without the prefix is its
        // own title.
        const QString title = pending.branch.startsWith(prefix) ? pending.branch.mid(prefix.size()) : pending.branch;
        const QString body = QStringLiteral("One-click PR from Quorvane's diff review: `%1` against `%2`.")
                                 .arg(pending.branch, pending.base);
        // An empty shownCommit, as after a failed diff read, is passed as no commit at all rather
        // than as an empty name.
        const QJsonObject result = OrchestrationService::performCreatePR(
            pending.branch, pending.base, pending.root, title, body, ghPath, *runner,
            pending.shownCommit.isEmpty() ? std::nullopt : std::optional<QString>(pending.shownCommit));
        QMetaObject::invokeMethod(
            qApp,
            [self, generation, result] {
                if (!self || self->m_probeGeneration != generation)
                    return;
                self->setMergeButtonsEnabled(true);
                const bool created = result.value(QStringLiteral("created")).toBool();
                const QString url = result.value(QStringLiteral("url")).toString();
                // A "url" without "created" means that a pull request was already there. Both
                // cases count as success and put a reason in the gate, which turns the button off.
                if (created || result.contains(QStringLiteral("url"))) {
                    self->setStatus(created ? QStringLiteral("PR created: ") + url
                                            : QStringLiteral("PR already exists: ") + url,
                                    Theme::green());
                    self->m_prGateReason = QStringLiteral("Pull request already open for this branch");
                    self->applyPRGate();
                    // Strict parsing makes a malformed address invalid: it still shows in the
                    // status but is not opened.
                    const QUrl address(url, QUrl::StrictMode);
                    if (!url.isEmpty() && address.isValid())
                        UrlOpener::shared().open(address);
                    return;
                }
                const QString error = result.value(QStringLiteral("error")).toString();
                self->setStatus(QStringLiteral("PR failed: ") + (error.isEmpty() ? QStringLiteral("gh error") : error),
                                Theme::red());
                // Nothing was opened, so the button comes back on for another try unless the gate
                // has a reason against it.
                self->applyPRGate();
            },
            Qt::QueuedConnection);
    });
}

void QRVNDiffReviewPanel::loadDiffAndRecap(const QString &worktreePath, const QString &base)
{
    const quint64 review = m_review;
    QPointer<QRVNDiffReviewPanel> self(this);
    QThreadPool::globalInstance()->start([self, review, worktreePath, base] {
        const WorktreeManager worktrees;
        WorktreeManager::ReviewDiff diff = worktrees.reviewDiff(worktreePath, base);
        // Asked for at the commit the diff reported, so that the recap and the diff describe the
        // same state even if the branch moves between the two calls.
        WorktreeManager::RecapInputs inputs = worktrees.recapInputs(worktreePath, base, diff.commit);
        std::optional<DiffRecap> recap;
        // A recap is built from whole inputs only. Anything less leaves it empty and is reported
        // as a problem below.
        if (inputs.outcome == WorktreeManager::Outcome::complete)
            recap = DiffRecap::build(inputs.nameStatus, inputs.numstat, inputs.log);
        QMetaObject::invokeMethod(
            qApp,
            [self, review, base, diff = std::move(diff), inputs = std::move(inputs), recap = std::move(recap)] {
                if (!self || self->m_review != review || self->isHidden())
                    return;
                QStringList problems;
                // What a merge merges: this commit, and no later one the branch moves to.
                if (self->m_pending && diff.outcome != WorktreeManager::Outcome::failed)
                    self->m_pending->shownCommit = diff.commit;
                // A failed read counts as an answer too. The owner can still decide by hand, while
                // the problems collected below stop the countdown.
                self->m_diffAnswered = true;
                if (!self->m_merging) {
                    self->setMergeButtonsEnabled(true);
                    self->applyPRGate();
                }
                switch (diff.outcome) {
                case WorktreeManager::Outcome::complete:
                    self->showDiff(diff.text.isEmpty() ? QStringLiteral("(no differences from %1)").arg(base)
                                                       : diff.text);
                    break;
                case WorktreeManager::Outcome::cut:
                    self->showDiff(diff.text + QStringLiteral("\n\n(… the diff was cut short)"));
                    problems << QStringLiteral("the diff is incomplete");
                    break;
                case WorktreeManager::Outcome::failed:
                    self->showDiff(QStringLiteral("(the diff could not be read: %1)").arg(diff.error));
                    problems << QStringLiteral("the diff could not be read");
                    break;
                }
                if (recap) {
                    self->showRecap(*recap);
                } else {
                    problems << QStringLiteral("the recap could not be read");
                    self->m_recapToggle->setText(
                        (self->m_recapExpanded ? QStringLiteral("▾") : QStringLiteral("▸"))
                        + QStringLiteral(" Recap — could not be read"));
                }
                if (!problems.isEmpty()) {
                    // Nothing merges on its own on the strength of a text that is not whole.
                    self->m_autoMergeCancelled = true;
                    self->cancelAutoMerge();
                    // With a cut diff and no recap this reads "the diff is incomplete; the recap
                    // could not be read — auto-merge stopped".
                    self->setStatus(problems.join(QStringLiteral("; ")) + QStringLiteral(" — auto-merge stopped"),
                                    Theme::red());
                }
            },
            Qt::QueuedConnection);
    });
}

// Writes the diff in slices, so that a large one does not block the window. The callback does one
// slice per call and returns true once there is nothing left to do.
void QRVNDiffReviewPanel::showDiff(const QString &text)
{
    struct Progress
    {
        qsizetype written = 0;
        int characters = 0; // the view's length after the last slice
    };
    // Shared, so that the position carries over from one call to the next even if the callback is
    // copied.
    auto at = std::make_shared<Progress>();
    m_diffFill->start([this, text, at] {
        QTextDocument *document = m_textView->document();
        // Text set by any other path since the last slice replaces this diff: stop here
        // rather than append the rest of it to that text.
        if (at->written > 0 && document->characterCount() != at->characters)
            return true;
        const qsizetype to = diffSliceEnd(text, at->written);
        const QString slice = text.mid(at->written, to - at->written);
        // The first slice replaces the "Loading diff…" text; the later ones are added after it.
        if (at->written == 0) {
            m_textView->setPlainText(slice);
        } else {
            // Appended through a cursor of its own: the view's cursor and scroll position stay
            // where the owner has them.
            QTextCursor end(document);
            end.movePosition(QTextCursor::End);
            end.insertText(slice);
        }
        at->written = to;
        at->characters = document->characterCount();
        return to >= text.size();
    });
}

// The title and the pill's headline change at once from the finished recap, while the detailed
// entries follow in steps.
void QRVNDiffReviewPanel::showRecap(const DiffRecap &recap)
{
    m_recap = recap;
    m_recapView->clear();
    m_recapToggle->setText(recapTitle(m_recapExpanded, m_recap));
    applyRecapDisclosure();
    if (m_presentation == Presentation::minimized)
        layoutPill();
    const RecapWriter write = recapWriter(recap);
    // Each call passes the same limit, so the writer itself keeps track of the entries it has
    // already written.
    m_recapFill->start([this, write] {
        QTextCursor end(m_recapView->document());
        end.movePosition(QTextCursor::End);
        // One edit block per step makes the document lay itself out once instead of after each
        // insertion. It has to end before the height is measured.
        end.beginEditBlock();
        const bool done = write(end, kRecapEntriesPerStep);
        end.endEditBlock();
        // The disclosed height follows the text until it reaches its cap.
        applyRecapDisclosure();
        return done;
    });
}

void QRVNDiffReviewPanel::stopFilling()
{
    m_diffFill->stop();
    m_recapFill->stop();
}

// While this is true, diffText() and recapText() may return only the part written so far.
bool QRVNDiffReviewPanel::isFilling() const
{
    return m_diffFill->isRunning() || m_recapFill->isRunning();
}

void QRVNDiffReviewPanel::toggleRecap()
{
    // The choice is kept even with no recap loaded, and it carries over to later reviews: a recap
    // arriving afterwards opens or stays closed accordingly.
    m_recapExpanded = !m_recapExpanded;
    m_recapToggle->setText(recapTitle(m_recapExpanded, m_recap));
    applyRecapDisclosure();
}

void QRVNDiffReviewPanel::applyRecapDisclosure()
{
    // Without a recap the view stays closed whatever the owner chose, so no empty box opens above
    // the diff.
    const bool shown = m_recapExpanded && m_recap;
    m_recapView->setFixedHeight(shown ? recapDetailHeight() : 0);
    m_recapView->setVisible(shown);
}

int QRVNDiffReviewPanel::recapDetailHeight() const
{
    QTextDocument *document = m_recapView->document();
    QAbstractTextDocumentLayout *layout = document->documentLayout();
    if (!layout)
        return 0;
    // Laid out only as far as the cap: the rest of a long recap is laid out when the owner
    // scrolls to it, not here.
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        if (layout->blockBoundingRect(block).bottom() + kRecapInsets >= kRecapMaxHeight)
            return kRecapMaxHeight;
    // A document 90.4 high gives 91 + 12 = 103. One of 10 gives 22, raised to 40. A block that
    // ends at 188 or lower down has already returned 200 in the loop.
    const int height = int(std::ceil(document->size().height())) + kRecapInsets;
    return std::clamp(height, kRecapMinHeight, kRecapMaxHeight);
}

QString QRVNDiffReviewPanel::countdownSuffix(qint64 seconds)
{
    if (seconds < 1)
        return QStringLiteral("  ⏱ auto-merge & delete — merging now…");
    return QStringLiteral("  ⏱ auto-merge & delete in %1s · click to cancel").arg(seconds);
}

// With branch "login", into "main", no headline yet and 12 seconds left this gives "▸ Review &
// Merge  login → main · reading the branch…  ⏱ auto-merge & delete in 12s · click to cancel".
QString QRVNDiffReviewPanel::pillLabel(const QString &branch, const QString &into,
                                       const std::optional<QString> &headline, std::optional<qint64> countdown)
{
    QString label = QStringLiteral("▸ Review & Merge  ") + branch + QStringLiteral(" → ") + into;
    label += headline ? QStringLiteral(" · ") + *headline : QStringLiteral(" · reading the branch…");
    if (countdown)
        label += countdownSuffix(*countdown);
    return label;
}

void QRVNDiffReviewPanel::layoutPill()
{
    if (!m_pending)
        return;
    const std::optional<QString> headline = m_recap ? std::optional<QString>(m_recap->headline()) : std::nullopt;
    // The countdown goes to the pill as an argument of its own, so pillLabel() gets none here and
    // the text is not passed twice.
    m_pill->setLabel(pillLabel(m_pending->branch, m_pending->into, headline, std::nullopt),
                     m_autoMergeRemaining ? countdownSuffix(*m_autoMergeRemaining) : QString());
    m_pill->setBorderColour(Theme::branchColor(m_pending->branch));
    // Text 300 wide makes a pill of 324, and in a panel 800 wide it starts at 470, 6 from the
    // right edge. In a panel 320 wide it is cut to 320 and starts at 0.
    int pillWidth = m_pill->textWidth() + 24;
    if (width() > 0)
        pillWidth = std::min(pillWidth, width());
    m_pill->setGeometry(std::max(0, width() - pillWidth - 6), 6, pillWidth, 26);
    // The parked panel keeps its full size. The mask cuts it down to the pill, so that the widgets
    // beneath stay visible and take clicks everywhere else.
    if (m_presentation == Presentation::minimized)
        setMask(m_pill->geometry());
    syncShadow();
}

// A review that opens comes to the front, takes Esc, and asks for the owner's eye when
// the application is in the background.
void QRVNDiffReviewPanel::bringUp()
{
    raise();
    show();
    installEscMonitor();
    if (QGuiApplication::applicationState() != Qt::ApplicationActive)
        QApplication::alert(window());
}

void QRVNDiffReviewPanel::park()
{
    // Set before layoutPill(), which applies the mask only in this state.
    m_presentation = Presentation::minimized;
    m_chrome->hide();
    // The entrance plays only when the pill was not out already. isHidden() asks about the pill's
    // own flag, since present() parks it before the panel itself is shown.
    const bool wasHidden = m_pill->isHidden();
    m_pill->show();
    layoutPill();
    if (wasHidden)
        m_pill->playEntrance();
}

void QRVNDiffReviewPanel::expand()
{
    m_presentation = Presentation::expanded;
    m_pill->stopEntrance();
    m_pill->hide();
    m_chrome->show();
    // The mask from the parked state would otherwise clip the card to the pill's rectangle.
    clearMask();
    syncShadow();
}

// The shadow lives among the panel's siblings, just under it: the card's while the review
// is open, the pill's glow while it is parked, nothing while the panel is hidden.
void QRVNDiffReviewPanel::syncShadow()
{
    QWidget *parent = parentWidget();
    if (!parent) {
        if (m_shadow)
            m_shadow->setShape(std::nullopt);
        return;
    }
    if (!m_shadow)
        m_shadow = new QRVNReviewShadow(parent);
    // After the panel has moved to another parent the shadow follows it. A reparented widget lands
    // on top of its new siblings, so it has to be put under the panel again.
    if (m_shadow->parentWidget() != parent) {
        m_shadow->setParent(parent);
        m_shadow->stackUnder(this);
    }
    if (isHidden()) {
        m_shadow->setShape(std::nullopt);
        return;
    }
    QRVNReviewShadow::Shape shape;
    if (m_presentation == Presentation::expanded) {
        shape.rect = geometry();
        shape.radius = 8;
        shape.colour = QColor(0, 0, 0);
        shape.colour.setAlphaF(0.5);
        shape.blur = 18;
        shape.offset = QPointF(0, 6);
        shape.hollow = true;
    } else {
        // The pill's geometry is relative to the panel and the shadow's to the parent. A pill at
        // (470, 6) in a panel at (100, 50) gives (570, 56).
        shape.rect = m_pill->geometry().translated(pos());
        shape.radius = QRVNReviewPill::cornerRadius;
        shape.colour = Theme::accent();
        // setAlphaF() takes values from 0 to 1 only, so the product is clamped.
        shape.colour.setAlphaF(std::clamp(m_pill->glow() * m_pill->fade(), 0.0, 1.0));
        shape.blur = 10;
        shape.scale = m_pill->pop();
    }
    m_shadow->setShape(shape);
}

// Null until syncShadow() has run once with a parent present.
QRVNReviewShadow *QRVNDiffReviewPanel::shadow() const
{
    return m_shadow;
}

// show() and hide() both go through this override, so the shadow appears and disappears with the
// panel without their callers having to think of it.
void QRVNDiffReviewPanel::setVisible(bool visible)
{
    QWidget::setVisible(visible);
    syncShadow();
    if (visible && m_shadow)
        m_shadow->stackUnder(this);
}

bool QRVNDiffReviewPanel::event(QEvent *event)
{
    const bool handled = QWidget::event(event);
    switch (event->type()) {
    case QEvent::ParentChange:
    case QEvent::Move:
        syncShadow();
        break;
    case QEvent::ZOrderChange:
        // Stacking works only between siblings. During a change of parent the two may differ for a
        // moment; syncShadow() then restores the order.
        if (m_shadow && m_shadow->parentWidget() == parentWidget())
            m_shadow->stackUnder(this);
        break;
    default:
        break;
    }
    return handled;
}

void QRVNDiffReviewPanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_chrome->setGeometry(rect());
    // The pill hangs at the right edge, so a new width moves it. layoutPill() ends in
    // syncShadow(), which is why only the other branch calls it directly.
    if (m_presentation == Presentation::minimized)
        layoutPill();
    else
        syncShadow();
}

// Begins the countdown afresh, or leaves it off. A local one starts again from the full setting,
// while a remote one is worked out from the host's fixed time. Once m_autoMergeCancelled is set,
// nothing starts here until it is cleared.
void QRVNDiffReviewPanel::startAutoMergeIfNeeded()
{
    cancelAutoMerge();
    if (m_remoteEnded || m_autoMergeCancelled)
        return;
    qint64 seconds = 0;
    if (m_remoteGate) {
        if (!m_remoteAutoMergeAt)
            return;
        // Rounded up, and 0 for a time already past: the pill then reads "merging now…".
        const qint64 left = QDateTime::currentDateTimeUtc().msecsTo(*m_remoteAutoMergeAt);
        // 1 ms left gives 1 second, 1,500 ms give 2 and 2,000 ms still give 2.
        seconds = left > 0 ? (left + 999) / 1000 : 0;
    } else {
        if (!m_agentProposed || !AppSettings::mergeAutoConfirmEnabled())
            return;
        seconds = AppSettings::mergeAutoConfirmSeconds();
        // A setting below one second means no countdown, not an immediate merge.
        if (seconds < 1)
            return;
    }
    m_autoMergeRemaining = seconds;
    if (m_presentation == Presentation::minimized)
        layoutPill();
    m_autoMergeTimer->start();
}

// Stops only the running countdown. A caller that wants it to stay off also sets
// m_autoMergeCancelled, or the next startAutoMergeIfNeeded() may start another.
void QRVNDiffReviewPanel::cancelAutoMerge()
{
    m_autoMergeTimer->stop();
    if (m_autoMergeRemaining) {
        m_autoMergeRemaining.reset();
        if (m_presentation == Presentation::minimized)
            layoutPill();
    }
}

bool QRVNDiffReviewPanel::windowIsActive() const
{
    if (m_windowActive)
        return m_windowActive();
    return window() && window()->isActiveWindow();
}

void QRVNDiffReviewPanel::autoMergeTick()
{
    if (!m_autoMergeRemaining) {
        m_autoMergeTimer->stop();
        return;
    }
    // The owner is elsewhere: the countdown waits until this window is in front again. The
    // host's countdown runs on the host whatever this window does.
    if (!m_remoteGate && !windowIsActive())
        return;
    // At its end the countdown waits for the diff it merges.
    if (*m_autoMergeRemaining < 2 && !m_diffAnswered)
        return;
    // A count of 3 goes to 2, then to 1, and the third tick merges: as many ticks as seconds.
    if (*m_autoMergeRemaining < 2) {
        m_autoMergeTimer->stop();
        // Zero makes the pill read "merging now…". The value is not cleared here, so the text
        // stays until something cancels the countdown.
        m_autoMergeRemaining = 0;
        if (m_presentation == Presentation::minimized)
            layoutPill();
        // The host merges at its own time and reports it.
        if (!m_remoteGate)
            mergeClicked(MergeChoice::mergeAndDelete);
        return;
    }
    --*m_autoMergeRemaining;
    if (m_presentation == Presentation::minimized)
        layoutPill();
}

// The single way into a merge, for both buttons and for the countdown. With a remote gate the
// decision goes to mergeRemote() and no git runs from here.
void QRVNDiffReviewPanel::mergeClicked(MergeChoice choice)
{
    if (!m_pending || m_merging || m_remoteEnded || !m_diffAnswered)
        return;
    if (m_remoteGate) {
        mergeRemote(choice);
        return;
    }
    const Pending pending = *m_pending;
    setMergeButtonsEnabled(false);
    m_prBtn->setEnabled(false);
    setStatus(QStringLiteral("Merging…"), Theme::yellow());
    // Disabled buttons stop clicks only; this flag also stops the countdown or a pull request from
    // starting while the merge runs.
    m_merging = true;

    // The merge job holds the caller: a review replaced or a window closed meanwhile is
    // answered with what the merge did, since the branch may well be merged.
    auto caller = std::make_shared<Completion>(std::move(m_completion));
    // Moving does not promise to leave the source empty. It is cleared explicitly so that answer()
    // finds nobody to call while the job holds the caller.
    m_completion = nullptr;
    const quint64 review = m_review;
    std::shared_ptr<const GitRunning> git = m_git ? m_git : std::make_shared<SystemGitRunner>();
    QPointer<QRVNDiffReviewPanel> self(this);
    // A thread of its own does not have to wait behind diff reads and probes in the shared pool.
    // It is detached because nothing joins it, so it works on copies and shared pointers alone.
    std::thread([self, review, pending, choice, caller, git] {
        QJsonObject result;
        if (const std::optional<QString> refusal = refusedName(pending.branch, pending.into)) {
            result = {{QStringLiteral("merged"), false}, {QStringLiteral("error"), *refusal}};
        } else {
            // Lives until the end of this block, so it covers performMerge() and nothing after it.
            CriticalOperation critical;
            result = OrchestrationService::performMerge(
                pending.branch, pending.into, pending.root, *git,
                pending.shownCommit.isEmpty() ? std::nullopt : std::optional<QString>(pending.shownCommit));
        }
        if (result.value(QStringLiteral("merged")).toBool())
            TelemetryPing::shared().recordMerge();
        QMetaObject::invokeMethod(
            qApp,
            [self, review, result, choice, caller] {
                if (self)
                    self->mergeFinished(review, result, choice, caller);
                else if (*caller)
                    (*caller)(outcomeOf(result, choice));
            },
            Qt::QueuedConnection);
    }).detach();
}

void QRVNDiffReviewPanel::mergeFinished(quint64 review, const QJsonObject &result, MergeChoice choice,
                                        const std::shared_ptr<Completion> &caller)
{
    const ReviewOutcome outcome = outcomeOf(result, choice);
    // The panel now shows another review or none, so m_pending, the status and the flags are not
    // this merge's to change. Only its caller is told.
    if (review != m_review || isHidden()) {
        if (*caller)
            (*caller)(outcome);
        return;
    }
    m_merging = false;
    if (outcome.kind == ReviewOutcome::Kind::merged) {
        setStatus(QStringLiteral("Merged %1 into %2").arg(m_pending->branch, m_pending->into), Theme::green());
        if (*caller)
            (*caller)(outcome);
        hideReview();
        return;
    }
    // After a failure the caller is handed back and the review stays open for another try or a
    // close. m_lastFailure makes a later close answer "failed" instead of "declined".
    m_completion = std::move(*caller);
    m_lastFailure = outcome.output;
    setStatus(QStringLiteral("Failed: ") + outcome.output, Theme::red());
    setMergeButtonsEnabled(true);
    applyPRGate();
    // A failed merge is not tried again on its own; the next attempt is the owner's click.
    m_autoMergeCancelled = true;
    cancelAutoMerge();
    // The failure text is on the card, which a parked review hides, so the review opens to show
    // it.
    if (m_presentation == Presentation::minimized) {
        expand();
        if (QGuiApplication::applicationState() != Qt::ApplicationActive)
            QApplication::alert(window());
    }
}

void QRVNDiffReviewPanel::closeClicked()
{
    if (isHidden())
        return;
    cancelAutoMerge();
    if (m_remoteGate) {
        closeRemote();
        return;
    }
    // Closing during a merge answers nobody here, since the job holds the completion and reports
    // the real result when it ends.
    answer(m_lastFailure ? ReviewOutcome::failed(*m_lastFailure) : ReviewOutcome::declined());
    hideReview();
}

void QRVNDiffReviewPanel::laterClicked()
{
    // Parking gives no answer: the caller goes on waiting. The countdown then begins again from
    // its full length unless it was cancelled for this review.
    park();
    startAutoMergeIfNeeded();
}

void QRVNDiffReviewPanel::pillClicked()
{
    // One click both cancels the countdown and opens the review. The flag keeps a later "Read
    // First" from starting the countdown again.
    m_autoMergeCancelled = true;
    cancelAutoMerge();
    if (m_remoteGate && m_remoteAutoMergeAt) {
        // Cleared before hold() is called, so that further clicks on the pill do not ask for the
        // hold again.
        m_remoteAutoMergeAt.reset();
        if (m_remoteGate->hold)
            m_remoteGate->hold();
    }
    expand();
}

// Releases a waiting caller when the window goes away without a decision. Running it twice, or
// before the destructor, does no harm, since answer() does nothing once the completion is gone.
void QRVNDiffReviewPanel::resolvePendingOnWindowClose()
{
    cancelAutoMerge();
    answer(m_lastFailure ? ReviewOutcome::failed(*m_lastFailure) : ReviewOutcome::declined());
    removeEscMonitor();
}

void QRVNDiffReviewPanel::answer(const ReviewOutcome &outcome)
{
    if (!m_completion)
        return;
    // Taken out of the member before the call, so the caller may present a new review from inside
    // it: the new completion is not overwritten, and the old one is not called again.
    Completion caller = std::move(m_completion);
    m_completion = nullptr;
    caller(outcome);
}

void QRVNDiffReviewPanel::hideReview()
{
    cancelAutoMerge();
    stopFilling();
    hide();
    removeEscMonitor();
}

void QRVNDiffReviewPanel::installEscMonitor()
{
    if (m_escMonitor)
        return;
    // Installed on the application, the filter sees Esc before the focused widget does, wherever
    // in the window the focus is.
    qApp->installEventFilter(this);
    m_escMonitor = true;
}

void QRVNDiffReviewPanel::removeEscMonitor()
{
    if (!m_escMonitor)
        return;
    qApp->removeEventFilter(this);
    m_escMonitor = false;
}

bool QRVNDiffReviewPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress || static_cast<QKeyEvent *>(event)->key() != Qt::Key_Escape)
        return QWidget::eventFilter(watched, event);
    // Key events also reach the filter for objects that are not widgets, such as the native
    // window. Those pass through, so one press is acted on once, at the widget.
    auto *target = qobject_cast<QWidget *>(watched);
    // Esc in a dialog or another window, or while the review is parked, goes on to whoever would
    // normally get it.
    if (!target || target->window() != window() || isHidden() || m_presentation != Presentation::expanded)
        return QWidget::eventFilter(watched, event);
    // A review proposed by an agent is only put aside by Esc, and its caller keeps waiting. One
    // opened otherwise is closed and answered.
    if (m_agentProposed)
        laterClicked();
    else
        closeClicked();
    return true;
}

void QRVNDiffReviewPanel::setStatus(const QString &text, const QColor &colour)
{
    m_statusLabel->setText(text);
    // Qt tooltips render text that looks like HTML as rich text, so git's words go through
    // plainToolTip() first.
    m_statusLabel->setToolTip(WindowText::plainToolTip(text));
    m_statusLabel->setStyleSheet(QStringLiteral("color: %1;").arg(colourCss(colour)));
}

// Leaves the PR button alone: that one follows its own gate in applyPRGate().
void QRVNDiffReviewPanel::setMergeButtonsEnabled(bool enabled)
{
    m_justMergeBtn->setEnabled(enabled);
    m_mergeDeleteBtn->setEnabled(enabled);
}

QString QRVNDiffReviewPanel::title() const
{
    return m_titleLabel->text();
}

QString QRVNDiffReviewPanel::status() const
{
    return m_statusLabel->text();
}

QString QRVNDiffReviewPanel::diffText() const
{
    return m_textView->toPlainText();
}

QString QRVNDiffReviewPanel::recapText() const
{
    return m_recapView->toPlainText();
}

void QRVNDiffReviewPanel::setGitRunnerForTesting(std::shared_ptr<const GitRunning> git)
{
    // Used from the next merge on; a merge already running keeps the runner it started with. Null
    // brings back SystemGitRunner.
    m_git = std::move(git);
}

void QRVNDiffReviewPanel::setTickIntervalForTesting(int milliseconds)
{
    m_autoMergeTimer->setInterval(milliseconds);
}

void QRVNDiffReviewPanel::setPRRunnerForTesting(std::shared_ptr<const PRCommandRunning> runner)
{
    m_prRunner = std::move(runner);
}

void QRVNDiffReviewPanel::setWindowActiveForTesting(std::function<bool()> isActive)
{
    // Replaces the real window check that pauses the local countdown; an empty function restores
    // it.
    m_windowActive = std::move(isActive);
}

#include "moc_QRVNDiffReviewPanel.cpp"
