#pragma once
// Picks a folder on a saved host, walking its folders and making new ones, with no
// password prompt: every listing is one batch-mode ssh run of a folder script. Modal over
// the remote session dialog; returns the chosen folder's real path on the host.

#include "Remote/RemoteDirListing.h"
#include "Remote/RemoteHost.h"

#include <QDialog>
#include <QStringList>

#include <functional>
#include <optional>

class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

class QRVNRemoteDirBrowser : public QDialog
{
    Q_OBJECT
public:
    explicit QRVNRemoteDirBrowser(const RemoteHost &host, QWidget *parent = nullptr);

    // Lists `start` ("~" when empty) and runs modally; the folder when the owner chose one.
    std::optional<QString> run(const QString &start);

    void goUp();
    void pathEntered();
    void openSelected();
    void makeFolder();
    // Every navigation: a new generation; only its answer is shown.
    void load(const QString &path);

    QString current() const { return m_current; }
    QStringList names() const { return m_names; }
    QLabel *status() const { return m_status; }
    QLineEdit *pathField() const { return m_pathField; }
    QTableWidget *table() const { return m_table; }
    QPushButton *chooseButton() const { return m_choose; }

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    using Done = std::function<void(const std::optional<RemoteDirListing::Listing> &)>;
    void runScript(const QString &script, Done done);
    void show(const RemoteDirListing::Listing &listing);

    RemoteHost m_host;
    QString m_current;
    QStringList m_names;
    quint64 m_generation = 0;
    QLineEdit *m_pathField = nullptr;
    QTableWidget *m_table = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_choose = nullptr;
};
