#pragma once
// The in-window review of a worker's branch: its diff and recap, with the owner's choices
// (merge, merge and delete, put aside, close). A crown's request starts parked as a pill in
// the top-right corner that may count down to an automatic merge; an owner's review opens
// expanded. Every caller is answered exactly once: by the merge, by closing, by a newer
// review or by the window closing. Main thread only.

#include "DiffRecap.h"
#include "Orchestration/ReviewOutcome.h"

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class GitRunning;
struct HostDecisionInfo;
class PRCommandRunning;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QRVNReviewPill;
class QRVNReviewShadow;
class QTextCursor;
class QTextEdit;
class QTimer;
class SlicedWork;

class QRVNDiffReviewPanel : public QWidget
{
    Q_OBJECT
public:
    enum class Presentation { expanded, minimized };
    enum class MergeChoice { mergeAndDelete, justMerge };
    using Completion = std::function<void(const ReviewOutcome &)>;

    struct Pending
    {
        QString branch;
        QString root;
        QString into;
        QString base;
        QString shownCommit; // the commit whose diff the owner was shown; empty until then
    };

    // How the review of a host's merge decision answers the host; the window builds it.
    struct RemoteGate
    {
        QString decisionID;
        QString hostName;
        std::function<void(bool cleanup)> merge;
        std::function<void()> decline;
        std::function<void()> hold;
    };
    // Hands the loader a callback for the host's diff text, none when it could not come.
    using DiffLoader = std::function<void(std::function<void(const std::optional<QString> &)>)>;

    explicit QRVNDiffReviewPanel(QWidget *parent = nullptr);
    ~QRVNDiffReviewPanel() override;

    // onComplete is called exactly once.
    virtual void present(const QString &worktreePath, const QString &branch, const QString &repoRoot,
                         bool agentProposed, Completion onComplete);
    virtual void resolvePendingOnWindowClose();
    // A merge decision pending on a host: parked, merged or declined through the gate.
    void presentRemote(const HostDecisionInfo &decision, RemoteGate gate, DiffLoader loadDiff);
    // The host resolved the decision (outcome "gone": it vanished from the host).
    void remoteDecisionResolved(const QString &id, const QString &outcome, const std::optional<QString> &error);
    // The gate's merge request did not reach the host.
    void remoteRequestFailed(const QString &id, const QString &message);
    bool isVisibleForUpdates() const { return !isHidden(); }
    // True while the diff or the recap is still being written into its view.
    bool isFilling() const;

    // The actions of the panel's buttons and pill.
    void toggleRecap();
    void mergeClicked(MergeChoice choice);
    void createPRClicked();
    void closeClicked();
    void laterClicked();
    void pillClicked();

    static QString countdownSuffix(qint64 seconds);
    static QString pillLabel(const QString &branch, const QString &into, const std::optional<QString> &headline,
                             std::optional<qint64> countdown);
    static QString recapTitle(bool expanded, const std::optional<DiffRecap> &recap);
    // Appends the coloured summary of a recap at the cursor, as plain runs of text.
    static void renderRecap(const DiffRecap &recap, QTextCursor &cursor);
    // The same summary a part at a time: each call appends at most `entries` more files or
    // commits at the cursor and returns true once the whole recap is written.
    using RecapWriter = std::function<bool(QTextCursor &cursor, int entries)>;
    static RecapWriter recapWriter(const DiffRecap &recap);

    // Read access for the window and its tests.
    Presentation presentation() const { return m_presentation; }
    std::optional<Pending> pending() const { return m_pending; }
    std::optional<qint64> autoMergeRemaining() const { return m_autoMergeRemaining; }
    bool autoMergeCancelled() const { return m_autoMergeCancelled; }
    QString title() const;
    QString status() const;
    QString diffText() const;
    QString recapText() const;
    QRVNReviewPill *pill() const { return m_pill; }
    // The card's shadow or the pill's glow, a sibling just under the panel.
    QRVNReviewShadow *shadow() const;
    QWidget *chrome() const { return m_chrome; }
    QPushButton *justMergeButton() const { return m_justMergeBtn; }
    QPushButton *mergeDeleteButton() const { return m_mergeDeleteBtn; }
    QPushButton *laterButton() const { return m_laterBtn; }
    QPushButton *closeButton() const { return m_closeBtn; }
    QPushButton *prButton() const { return m_prBtn; }
    std::optional<QString> prGateReason() const { return m_prGateReason; }
    QPushButton *recapToggleButton() const { return m_recapToggle; }
    // The host decision shown, while its gate is kept.
    std::optional<QString> remoteDecisionID() const;
    std::optional<QDateTime> remoteAutoMergeAt() const { return m_remoteAutoMergeAt; }

    // Test seams: the git runner of the merge, the countdown's tick and whether the
    // panel's window counts as active.
    void setGitRunnerForTesting(std::shared_ptr<const GitRunning> git);
    void setTickIntervalForTesting(int milliseconds);
    void setWindowActiveForTesting(std::function<bool()> isActive);
    // The pull request's runner (its time limit).
    void setPRRunnerForTesting(std::shared_ptr<const PRCommandRunning> runner);

    void setVisible(bool visible) override;

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void build();
    void answer(const ReviewOutcome &outcome);
    void startAutoMergeIfNeeded();
    void cancelAutoMerge();
    void autoMergeTick();
    bool windowIsActive() const;
    void layoutPill();
    void park();
    void bringUp();
    void expand();
    void syncShadow();
    void hideReview();
    void installEscMonitor();
    void removeEscMonitor();
    void showDiff(const QString &text);
    void showRecap(const DiffRecap &recap);
    void stopFilling();
    void applyRecapDisclosure();
    int recapDetailHeight() const;
    void setStatus(const QString &text, const QColor &colour);
    void setMergeButtonsEnabled(bool enabled);
    void applyPRGate();
    void runReadinessProbe();
    void loadDiffAndRecap(const QString &worktreePath, const QString &base);
    void mergeRemote(MergeChoice choice);
    void closeRemote();
    void applyRemoteDiff(const QString &decisionID, const std::optional<QString> &diff);
    void mergeFinished(quint64 review, const QJsonObject &result, MergeChoice choice,
                       const std::shared_ptr<Completion> &caller);

    QWidget *m_chrome = nullptr;
    QLabel *m_titleLabel = nullptr;
    QLabel *m_statusLabel = nullptr;
    QPlainTextEdit *m_textView = nullptr;
    QPushButton *m_recapToggle = nullptr;
    QTextEdit *m_recapView = nullptr;
    // A 20 MB diff or a recap of thousands of files given to a view in one call holds the
    // window for seconds: both views are written a slice at a time.
    SlicedWork *m_diffFill = nullptr;
    SlicedWork *m_recapFill = nullptr;
    bool m_recapExpanded = true;
    std::optional<DiffRecap> m_recap;
    QPushButton *m_mergeDeleteBtn = nullptr;
    QPushButton *m_justMergeBtn = nullptr;
    QPushButton *m_prBtn = nullptr;
    QPushButton *m_laterBtn = nullptr;
    QPushButton *m_closeBtn = nullptr;
    QRVNReviewPill *m_pill = nullptr;
    QPointer<QRVNReviewShadow> m_shadow;
    std::optional<Pending> m_pending;
    std::optional<QString> m_ghPath;
    std::optional<QString> m_prGateReason;
    quint64 m_probeGeneration = 0;
    std::shared_ptr<const PRCommandRunning> m_prRunner;
    Completion m_completion;
    std::optional<QString> m_lastFailure;
    Presentation m_presentation = Presentation::expanded;
    bool m_agentProposed = false;
    std::optional<qint64> m_autoMergeRemaining;
    QTimer *m_autoMergeTimer = nullptr;
    bool m_autoMergeCancelled = false;
    bool m_escMonitor = false;
    bool m_merging = false;
    // Nothing merges before the owner has been shown what it merges: a merge merges the
    // commit whose diff was shown, and until then there is none.
    bool m_diffAnswered = false;
    std::optional<RemoteGate> m_remoteGate;
    std::optional<QDateTime> m_remoteAutoMergeAt;
    // The host resolved the shown decision as failed: nothing merges or counts down now.
    bool m_remoteEnded = false;
    // Counts reviews, so that late background results of a replaced one are dropped.
    quint64 m_review = 0;
    std::shared_ptr<const GitRunning> m_git;
    std::function<bool()> m_windowActive;
};
