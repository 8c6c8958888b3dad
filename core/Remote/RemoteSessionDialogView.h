#pragma once
// The remote session dialog itself: a saved host, a folder there and (for a new tmux
// terminal) an agent the host check found. Checks the picked host while it is shown,
// dropping the answers of hosts picked before. QRVNRemoteSessionDialog shows it.

#include "Remote/QRVNRemoteSessionDialog.h"
#include "Remote/RemoteHostProbe.h"

#include <QDialog>
#include <QList>
#include <QPair>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class RemoteSessionDialogView : public QDialog
{
    Q_OBJECT
public:
    using Probe = std::function<void(const RemoteHost &host, QObject *context,
                                     std::function<void(const RemoteHostProbe::Outcome &)> completion)>;

    RemoteSessionDialogView(const QList<RemoteHost> &hosts, QRVNRemoteSessionDialog::Mode mode,
                            const std::optional<QRVNRemoteSessionDialog::Preset> &preset, QWidget *parent = nullptr);
    // Tests: the host check in place of the real one (empty restores it).
    static void setProbeForTesting(Probe probe);

    void hostChanged();
    void browseClicked();
    std::optional<QRVNRemoteSessionDialog::Choice> currentChoice() const;
    void setAgents(const QList<QPair<QString, QString>> &agents);
    void apply(const RemoteHostReport &report);
    // The first button: the choice (its folder remembered for the host), if one can be formed.
    std::optional<QRVNRemoteSessionDialog::Choice> confirm();
    void showHostsWindow();

    static QString lastDirKey(const QUuid &hostID);

    QComboBox *hostPopup = nullptr;
    QLineEdit *dirField = nullptr;
    QComboBox *agentPopup = nullptr;
    QLabel *status = nullptr;
    QPushButton *firstButton = nullptr;
    QPushButton *trustButton = nullptr;
    QList<QPair<QString, QString>> agents; // (id, path)
    quint64 probeGeneration = 0;

private:
    const RemoteHost *pickedHost() const;

    QList<RemoteHost> m_hosts;
    QRVNRemoteSessionDialog::Mode m_mode;
    std::optional<QRVNRemoteSessionDialog::Preset> m_preset;
};
