#pragma once
// The dependency checklist of a project window: Git, the agent tools and tmux, each with
// a mark when the owner's login shell finds it; the missing ones can be ticked and
// installed by a script run in a shell tab of the window's quick workspace panel, after
// which the list checks again. Made hidden; present() shows it over the whole window.

#include "Onboarding/DependencyChecker.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>

class InstalledAgentsCache;
class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QRVNQuickWorkspacePanel;
class QVBoxLayout;

class QRVNOnboardingView : public QWidget
{
    Q_OBJECT
public:
    explicit QRVNOnboardingView(QWidget *parent = nullptr);
    ~QRVNOnboardingView() override;

    // Where the install script runs; none: "Install selected" does nothing.
    std::function<QRVNQuickWorkspacePanel *()> quickWorkspaceProvider = [] { return nullptr; };
    // Called after Continue hid the view.
    std::function<void()> onDismiss;
    // The cache told about newly installed agents after a re-check; the shared one when
    // none is set.
    void setInstalledAgentsCache(InstalledAgentsCache *cache) { m_installedAgents = cache; }

    // Titles the last button (callers pass "Continue" or "Done"), shows the view over the
    // window and starts a check.
    void present(const QString &continueTitle);
    // Checks every tool in the background and redraws the rows when the answer is back.
    void probeAndRender();

    struct CheckRow
    {
        Dependency dependency;
        QCheckBox *box = nullptr;
    };
    const QList<DependencyStatus> &statuses() const { return m_statuses; }
    const QList<CheckRow> &checkboxes() const { return m_checkboxes; }
    QList<Dependency> selectedDeps() const;
    bool isChecking() const { return m_pendingChecks > 0; }
    QWidget *rows() const { return m_rows; }
    QLabel *warningLabel() const { return m_warningLabel; }
    QProgressBar *spinner() const { return m_spinner; }
    QPushButton *installButton() const { return m_installButton; }
    QPushButton *recheckButton() const { return m_recheckButton; }
    QPushButton *continueButton() const { return m_continueButton; }

    static QString warningText();

public Q_SLOTS:
    void installSelected();
    void recheckClicked();
    void continueClicked();
    void checkboxToggled();

private:
    void renderRows();
    QWidget *makeRow(const DependencyStatus &status);
    void updateWarning();
    void updateInstallButton();

    QWidget *m_rows;
    QVBoxLayout *m_rowsStack;
    QLabel *m_warningLabel;
    QProgressBar *m_spinner;
    QPushButton *m_installButton;
    QPushButton *m_recheckButton;
    QPushButton *m_continueButton;
    QList<DependencyStatus> m_statuses;
    QList<CheckRow> m_checkboxes;
    InstalledAgentsCache *m_installedAgents = nullptr;
    int m_pendingChecks = 0;
    // Where the keys went before the checklist took them, given back when it goes away.
    QPointer<QWidget> m_focusBefore;
};
