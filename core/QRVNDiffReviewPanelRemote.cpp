// The review of a merge decision pending on a host: the host does the git, so this side
// only shows the host's diff and sends the owner's answer through the window's gate.

#include "QRVNDiffReviewPanel.h"

#include "Remote/HostDecisionInfo.h"
#include "Theme.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>

void QRVNDiffReviewPanel::presentRemote(const HostDecisionInfo &decision, RemoteGate gate, DiffLoader loadDiff)
{
    // A decision re-announced while shown only brings its new auto-merge time.
    if (m_remoteGate && m_remoteGate->decisionID == decision.id && !isHidden()) {
        m_remoteAutoMergeAt = decision.autoMergeAt;
        if (!m_remoteAutoMergeAt)
            cancelAutoMerge();
        return;
    }

    cancelAutoMerge();
    answer(ReviewOutcome::declined());
    ++m_review;
    ++m_probeGeneration;
    m_merging = false;
    m_remoteEnded = false;

    const QString branch = decision.branch.value_or(QStringLiteral("?"));
    const QString into = decision.into.value_or(QStringLiteral("main"));
    const QString base = decision.base.value_or(into);
    m_pending = Pending{branch, QString(), into, base};
    m_completion = nullptr;
    m_remoteGate = std::move(gate);
    m_remoteAutoMergeAt = decision.autoMergeAt;
    m_lastFailure.reset();
    const QString hostName = m_remoteGate->hostName;

    m_titleLabel->setText(
        QStringLiteral("Merge  %1  →  %2   (forked from %3)   on %4").arg(branch, into, base, hostName));
    setStatus(QString(), Theme::text3());
    // The host records the commit it shows: the diff request goes first on the link, so
    // a merge asked before the diff arrives still merges what the host served.
    m_diffAnswered = true;
    setMergeButtonsEnabled(true);
    m_prBtn->hide();
    m_recapToggle->hide();
    stopFilling();
    m_textView->setPlainText(QStringLiteral("Loading diff from %1…").arg(hostName));
    m_recap.reset();
    m_recapView->clear();
    m_recapView->setFixedHeight(0);
    m_recapView->hide();

    m_agentProposed = true;
    m_autoMergeCancelled = false;
    m_laterBtn->show();
    park();
    startAutoMergeIfNeeded();
    bringUp();

    if (!loadDiff)
        return;
    const QString decisionID = decision.id;
    QPointer<QRVNDiffReviewPanel> self(this);
    loadDiff([self, decisionID](const std::optional<QString> &diff) {
        if (self)
            self->applyRemoteDiff(decisionID, diff);
    });
}

void QRVNDiffReviewPanel::applyRemoteDiff(const QString &decisionID, const std::optional<QString> &diff)
{
    if (!m_remoteGate || m_remoteGate->decisionID != decisionID || isHidden())
        return;
    // A host's diff can be as large as a local one: it fills in slices too.
    if (!diff)
        showDiff(QStringLiteral("(the diff could not be loaded from the host)"));
    else if (diff->isEmpty())
        showDiff(QStringLiteral("(no differences from %1)").arg(m_pending->base));
    else
        showDiff(*diff);
}

void QRVNDiffReviewPanel::mergeRemote(MergeChoice choice)
{
    setMergeButtonsEnabled(false);
    cancelAutoMerge();
    setStatus(QStringLiteral("Merging on %1…").arg(m_remoteGate->hostName), Theme::yellow());
    // The gate may answer at once; it reaches the panel through the window, not this frame.
    const std::function<void(bool)> merge = m_remoteGate->merge;
    if (merge)
        merge(choice == MergeChoice::mergeAndDelete);
}

void QRVNDiffReviewPanel::closeRemote()
{
    const RemoteGate gate = std::move(*m_remoteGate);
    m_remoteGate.reset();
    if (gate.decline)
        gate.decline();
    hide();
    removeEscMonitor();
}

void QRVNDiffReviewPanel::remoteDecisionResolved(const QString &id, const QString &outcome,
                                                 const std::optional<QString> &error)
{
    if (!m_remoteGate || m_remoteGate->decisionID != id)
        return;
    const QString hostName = m_remoteGate->hostName;
    cancelAutoMerge();
    m_remoteGate.reset();
    m_remoteAutoMergeAt.reset();
    if (outcome != QLatin1String("failed")) {
        hide();
        removeEscMonitor();
        return;
    }
    m_remoteEnded = true;
    const QString text = error && !error->isEmpty() ? *error : QStringLiteral("git error");
    setStatus(QStringLiteral("Failed on %1: %2 — the crown was told.").arg(hostName, text), Theme::red());
    setMergeButtonsEnabled(false);
    if (m_presentation == Presentation::minimized)
        expand();
}

void QRVNDiffReviewPanel::remoteRequestFailed(const QString &id, const QString &message)
{
    if (!m_remoteGate || m_remoteGate->decisionID != id)
        return;
    setStatus(QStringLiteral("Not sent to the host: ") + message, Theme::red());
    setMergeButtonsEnabled(true);
}

std::optional<QString> QRVNDiffReviewPanel::remoteDecisionID() const
{
    if (!m_remoteGate)
        return std::nullopt;
    return m_remoteGate->decisionID;
}
