#pragma once
// The one window where the owner changes the preferences: terminal font, size and
// theme, session names, the inbox, automatic merges, the primary agent and its quota
// fallback, usage pings and the daily diagnostics upload. Every control writes its
// setting at once; there is no Apply button. Closing it only hides it.

#include <QStringList>
#include <QWidget>

class InstalledAgentsCache;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QSpinBox;

class QRVNSettingsWindow : public QWidget
{
    Q_OBJECT
public:
    // The shared window reads the shared installed-agents cache; tests give their own.
    explicit QRVNSettingsWindow(InstalledAgentsCache *cache = nullptr);
    ~QRVNSettingsWindow() override;

    static QRVNSettingsWindow &shared();
    static void present();
    // Installed families whose regular face is fixed-pitch, sorted.
    static QStringList monospacedFamilies();

    QComboBox *fontPopup;
    QSpinBox *sizeStepper;
    QLabel *sizeField;
    QComboBox *themePopup;
    QLabel *preview;
    QLineEdit *sessionNamesField;
    QCheckBox *inboxCheckbox;
    QCheckBox *autoMergeCheckbox;
    QComboBox *primaryAgentPopup;
    QCheckBox *agentFallbackCheckbox;
    QCheckBox *telemetryCheckbox;
    QCheckBox *diagnosticsCheckbox;
    QPushButton *diagnosticsSendButton;
    QPushButton *showLogsButton;
    QLabel *diagnosticsStatusLabel;
    QLabel *agentStatusLabel;
    QLabel *agentVersionLabel;
    QStringList agentIDs;
    QStringList families;
    // Everything above scrolls inside it.
    QScrollArea *scrollArea = nullptr;

    void refreshAgentsSection();

private:
    void buildUI();
    void loadCurrent();
    void updatePreview();
    void updateAgentStatusLabel(const QStringList &installedIDs);
    void updateAgentVersionLabel(const std::optional<QString> &effectiveID);
    void refreshDiagnosticsStatus();
    void postAppearanceChange();
    void tellIfUnsaved(bool saved);

    void fontChanged();
    void sizeChanged();
    void themeChanged();
    void sessionNamesChanged();
    void inboxEnabledChanged();
    void autoMergeEnabledChanged();
    void primaryAgentChanged();
    void agentFallbackChanged();
    void telemetryEnabledChanged();
    void diagnosticsEnabledChanged();
    void diagnosticsSendNow();
    void diagnosticsShowLogs();

    InstalledAgentsCache *m_cache;
    // Told once until a change is saved again: the size stepper writes at every step.
    bool m_toldUnsaved = false;
};
