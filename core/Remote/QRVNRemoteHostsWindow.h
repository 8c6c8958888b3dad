#pragma once
// The Remote Hosts window: the saved ssh hosts in a list and a form, saving and removing
// them, checking a host without a prompt (trusting a new host's key once the owner saw its
// fingerprint), installing or updating host mode on a host with its progress shown live,
// and handing over to the connect dialog. The window is built on first present, so a
// test's recording replacement never makes one.

#include "Remote/RemoteHost.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;
struct HostUpdateState;

class QRVNRemoteHostsWindow : public QObject
{
public:
    QRVNRemoteHostsWindow();
    ~QRVNRemoteHostsWindow() override;

    virtual void present(const std::optional<QUuid> &selecting, const std::optional<QString> &intro);
    virtual void reloadHosts(const std::optional<QUuid> &select);
    // Asks over `over`, then installs or updates host mode on the host and restarts it.
    virtual void updateHost(const QUuid &hostID, QWidget *over, const QString &hostName);

    // The instance in use: a replacement a test set, else the one this build has.
    static QRVNRemoteHostsWindow &shared();
    static void setShared(QRVNRemoteHostsWindow *replacement);

    // The window, built when first asked for.
    QWidget *window();

    // The actions of the window's buttons and list.
    void hostPicked();
    void newHost();
    void removeHost();
    void chooseKey();
    void saveClicked();
    void checkHost();
    void installClicked();
    void connectClicked();
    // Shows an update state of the entry the form shows.
    void showUpdate(const HostUpdateState &state);

    // The form as an entry: the id shown, else a new one; blanks trimmed; port 22 when
    // the text is empty or no number.
    RemoteHost formHost() const;
    // Checks and saves the form; on failure the status line says why and nothing is saved.
    bool saveHost();
    void fill(const RemoteHost &entry);
    void clearForm();

    // The controls, for the tests that drive them (null until the window is built).
    QComboBox *hostPopup = nullptr;
    QLineEdit *nameField = nullptr;
    QLineEdit *hostField = nullptr;
    QLineEdit *portField = nullptr;
    QLineEdit *userField = nullptr;
    QLineEdit *keyField = nullptr;
    QLineEdit *appField = nullptr;
    QLabel *statusLabel = nullptr;
    QPlainTextEdit *resultView = nullptr;
    QPushButton *newButton = nullptr;
    QPushButton *removeButton = nullptr;
    QPushButton *chooseButton = nullptr;
    QPushButton *saveButton = nullptr;
    QPushButton *checkButton = nullptr;
    QPushButton *installButton = nullptr;
    QPushButton *connectButton = nullptr;

    QList<RemoteHost> hosts;
    std::optional<QUuid> editingID;

    // The name an entry is listed under: its trimmed name, else its host.
    static QString displayName(const RemoteHost &entry);
    // Blanks (spaces, tabs, other Unicode spaces; not line breaks) trimmed at both ends.
    static QString trimmedBlanks(const QString &text);

private:
    void buildUI();
    void runCheck(const RemoteHost &entry, bool mayOfferKey);
    void offerHostKey(const RemoteHost &entry, const QString &sshMessage);
    void showCheckFailure(const QString &message);
    void setStatus(const QString &text);

    QPointer<QWidget> m_window;
};
