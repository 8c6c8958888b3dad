/*
 * Runs the window in which remote hosts are listed, edited, checked, updated and connected to.
 * window() builds the widgets on first use, and reloadHosts() fills the popup from the store and
 * puts one entry in the form; editingID names that entry and is empty for a new one. Check,
 * install and connect go through saveHost() first, so they work on stored values and not on
 * unsaved edits. Probes, key scans and updates answer later through callbacks, which compare ids
 * or hold guarded pointers because the form or a window may have changed by then.
 */
#include "Remote/QRVNRemoteHostsWindow.h"

#include "Platform/DialogPresenter.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserHome.h"
#include "ProductIdentity.h"
#include "QRVNAppDelegate.h"
#include "BuildIdentity.h"
#include "Remote/HostKeyTrust.h"
#include "Remote/HostUpdater.h"
#include "Remote/RemoteHostProbe.h"
#include "Remote/RemoteHostReportCache.h"
#include "Remote/RemoteHostStore.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {
// Returns a reference to the pointer itself, so that setShared() can write the same slot shared()
// reads.
QRVNRemoteHostsWindow *&replacementWindow()
{
    static QRVNRemoteHostsWindow *window = nullptr;
    return window;
}

// Blanks as the form trims them: spaces, tabs and the other space characters, but not
// line breaks (a line break in a host is kept and refused by validation).
bool isBlank(QChar c)
{
    // QChar::isSpace() also accepts line feeds, vertical tabs, form feeds and the Unicode line and
    // paragraph separators, so each of them has to be excluded by hand.
    return c.isSpace() && c != QLatin1Char('\n') && c != QLatin1Char('\r') && c != QChar(0x0B)
        && c != QChar(0x0C) && c != QChar(0x85) && c != QChar(0x2028) && c != QChar(0x2029);
}

// Cuts blanks at both ends and leaves those inside alone. For two spaces, "box" and a tab, start
// stops at 2 and end at 5, and mid(2, 3) gives "box". Text of blanks only ends with start equal to
// end and gives an empty string.
QString trimBlanks(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isBlank(text[start]))
        ++start;
    while (end > start && isBlank(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

// Shown by showCheckFailure() below ssh's own message for failures other than a changed host key.
const QString kCheckAdvice = QStringLiteral(
    "The check runs non-interactively (BatchMode): the key must work without a"
    " password prompt \u2014 add it to the host's ~/.ssh/authorized_keys, and load a"
    " passphrase-protected key into ssh-agent first (ssh-add).");
const QString kChangedKeyAdvice = QStringLiteral(
    "The host's ssh key is not the one this computer trusted before, so ssh refuses to connect. If the host was"
    " reinstalled, remove the old key (ssh-keygen -R with the host, as ssh says above), then Check Host again: the"
    " new key is shown to compare with what the host itself shows before you trust it.");
}

QRVNRemoteHostsWindow::QRVNRemoteHostsWindow() = default;

QRVNRemoteHostsWindow::~QRVNRemoteHostsWindow()
{
    // The shared window outlives the application object at exit; a widget is only
    // deleted while there is one.
    if (QCoreApplication::instance())
        delete m_window.data();
}

// A window set with setShared() wins. The built-in one is a function static, constructed on the
// first call that finds no replacement, and its widgets wait further until window() is called.
QRVNRemoteHostsWindow &QRVNRemoteHostsWindow::shared()
{
    if (QRVNRemoteHostsWindow *window = replacementWindow())
        return *window;
    static QRVNRemoteHostsWindow window;
    return window;
}

// Only the pointer is kept: the caller still owns the object and must set null, which brings back
// the built-in window, before destroying it.
void QRVNRemoteHostsWindow::setShared(QRVNRemoteHostsWindow *window)
{
    replacementWindow() = window;
}

QString QRVNRemoteHostsWindow::trimmedBlanks(const QString &text)
{
    return trimBlanks(text);
}

// Falls back to the host when the name is empty or only blanks, so an unnamed entry can still be
// told apart in the popup and in alerts.
QString QRVNRemoteHostsWindow::displayName(const RemoteHost &entry)
{
    const QString name = trimBlanks(entry.name);
    return name.isEmpty() ? entry.host : name;
}

// Methods that touch a widget call this first, since the widget pointers are set only by
// buildUI().
QWidget *QRVNRemoteHostsWindow::window()
{
    if (!m_window)
        buildUI();
    return m_window;
}

// Creates the widgets and connects them, once for each window built. Most start without a parent;
// they become children of the window when the row holding them is added to its layout, and are
// deleted with it.
void QRVNRemoteHostsWindow::buildUI()
{
    auto *window = new QWidget(nullptr, Qt::Window);
    m_window = window;
    window->setWindowTitle(QStringLiteral("Remote Hosts"));
    window->resize(520, 560);
    window->setMinimumSize(460, 460);

    auto *stack = new QVBoxLayout(window);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(12);

    auto *hostRow = new QHBoxLayout;
    hostPopup = new QComboBox;
    hostPopup->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    newButton = new QPushButton(QStringLiteral("New"));
    removeButton = new QPushButton(QStringLiteral("Remove"));
    hostRow->addWidget(hostPopup, 1);
    hostRow->addWidget(newButton);
    hostRow->addWidget(removeButton);
    stack->addLayout(hostRow);

    auto *form = new QGridLayout;
    form->setHorizontalSpacing(8);
    form->setVerticalSpacing(8);
    const auto field = [](const QString &placeholder) {
        auto *edit = new QLineEdit;
        edit->setPlaceholderText(placeholder);
        return edit;
    };
    nameField = field(QStringLiteral("Build server"));
    nameField->setMinimumWidth(320);
    hostField = field(QStringLiteral("192.168.1.20 or buildbox.local"));
    portField = field(QStringLiteral("empty = ssh config, else 22"));
    userField = field(QStringLiteral("login on the host (empty = ssh default)"));
    keyField = field(QStringLiteral("~/.ssh/id_ed25519 (empty = ssh default / agent)"));
    appField = field(ProductIdentity::current().remoteAppPath() + QStringLiteral(" (host mode)"));
    chooseButton = new QPushButton(QStringLiteral("Choose\u2026"));
    auto *keyRow = new QHBoxLayout;
    keyRow->addWidget(keyField, 1);
    keyRow->addWidget(chooseButton);
    // The null widget marks the SSH key row, where the loop below places keyRow, the field
    // together with its Choose button, instead of a single field.
    const QList<std::pair<QString, QWidget *>> rows{{QStringLiteral("Name"), nameField},
                                                    {QStringLiteral("Host"), hostField},
                                                    {QStringLiteral("Port"), portField},
                                                    {QStringLiteral("User"), userField},
                                                    {QStringLiteral("SSH key"), nullptr},
                                                    {QStringLiteral("Quorvane on host"), appField}};
    for (int row = 0; row < rows.size(); ++row) {
        auto *label = new QLabel(rows[row].first);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        form->addWidget(label, row, 0);
        if (rows[row].second)
            form->addWidget(rows[row].second, row, 1);
        else
            form->addLayout(keyRow, row, 1);
    }
    form->setColumnStretch(1, 1);
    stack->addLayout(form);

    auto *note = new QLabel(QStringLiteral("Only the PATH to the key is stored, never a password or the key itself. "
                                           "The host needs an ssh server (openssh-server) and tmux."));
    note->setWordWrap(true);
    note->setTextFormat(Qt::PlainText);
    QFont small = note->font();
    small.setPixelSize(11); // a point of the layout is one device-independent pixel
    note->setFont(small);
    note->setForegroundRole(QPalette::PlaceholderText);
    stack->addWidget(note);

    auto *buttons = new QHBoxLayout;
    saveButton = new QPushButton(QStringLiteral("Save"));
    // The default button answers Return only inside a QDialog. This window is a plain QWidget,
    // which is why the fields connect returnPressed themselves further down.
    saveButton->setDefault(true);
    saveButton->setAutoDefault(true);
    checkButton = new QPushButton(QStringLiteral("Check Host"));
    installButton = new QPushButton(QStringLiteral("Install / Update Host"));
    connectButton = new QPushButton(QStringLiteral("Connect\u2026"));
    for (QPushButton *button : {saveButton, checkButton, installButton, connectButton})
        buttons->addWidget(button);
    buttons->addStretch(1);
    stack->addLayout(buttons);

    statusLabel = new QLabel;
    statusLabel->setWordWrap(true);
    // Status texts carry host names and error messages, which must not be taken for markup.
    statusLabel->setTextFormat(Qt::PlainText);
    statusLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusLabel->setForegroundRole(QPalette::PlaceholderText);
    stack->addWidget(statusLabel);

    resultView = new QPlainTextEdit;
    resultView->setReadOnly(true);
    resultView->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(11);
    resultView->setFont(mono);
    resultView->document()->setDocumentMargin(6);
    resultView->setMinimumHeight(160);
    stack->addWidget(resultView, 1);

    // Return saves from any field, as the default button would.
    for (QLineEdit *edit : {nameField, hostField, portField, userField, keyField, appField})
        QObject::connect(edit, &QLineEdit::returnPressed, this, [this] { saveClicked(); });
    // activated fires only when the user picks an item. With currentIndexChanged, reloadHosts()
    // and newHost() would trigger hostPicked() each time they set the index in code.
    QObject::connect(hostPopup, QOverload<int>::of(&QComboBox::activated), this, [this] { hostPicked(); });
    QObject::connect(newButton, &QPushButton::clicked, this, [this] { newHost(); });
    QObject::connect(removeButton, &QPushButton::clicked, this, [this] { removeHost(); });
    QObject::connect(chooseButton, &QPushButton::clicked, this, [this] { chooseKey(); });
    QObject::connect(saveButton, &QPushButton::clicked, this, [this] { saveClicked(); });
    QObject::connect(checkButton, &QPushButton::clicked, this, [this] { checkHost(); });
    QObject::connect(installButton, &QPushButton::clicked, this, [this] { installClicked(); });
    QObject::connect(connectButton, &QPushButton::clicked, this, [this] { connectClicked(); });
    NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(HostUpdater::didChangeNotification), nullptr, window, [this](const Notification &note) {
            const QUuid hostID = note.userInfo.value(QStringLiteral("hostID")).value<QUuid>();
            // Progress of a host that is not in the form is dropped here. fill() asks the updater
            // for the button's state when that host is picked later.
            if (!editingID || hostID != *editingID)
                return;
            if (const std::optional<HostUpdateState> state = HostUpdater::shared().state(hostID))
                showUpdate(*state);
        });
}

void QRVNRemoteHostsWindow::setStatus(const QString &text)
{
    window();
    statusLabel->setText(text);
}

// Opens the window with the wanted entry selected. The order matters: reloadHosts() ends in fill()
// or clearForm(), both of which replace the status text, so the intro has to be set after it.
void QRVNRemoteHostsWindow::present(const std::optional<QUuid> &selecting, const std::optional<QString> &intro)
{
    QWidget *w = window();
    reloadHosts(selecting);
    if (intro)
        setStatus(*intro);
    w->show();
    if (const QScreen *screen = w->screen()) {
        // The frame is measured after show() because the window manager's title bar and borders
        // are not known before that. Centring uses the available area, which leaves out panels and
        // docks.
        QRect frame = w->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        w->move(frame.topLeft());
    }
    w->raise();
    w->activateWindow();
}

// Reads the store again and rebuilds the popup in the same order as hosts, so that a popup index
// is also an index into hosts. It selects the entry asked for, else the one being edited, else the
// first, and clears the form when there are no hosts. Edits that were not saved are overwritten.
void QRVNRemoteHostsWindow::reloadHosts(const std::optional<QUuid> &select)
{
    window();
    hosts = RemoteHostStore::shared().load();
    hostPopup->clear();
    for (const RemoteHost &entry : std::as_const(hosts))
        hostPopup->addItem(displayName(entry) + QStringLiteral("  (") + entry.sshTarget() + QLatin1Char(')'));
    hostPopup->setEnabled(!hosts.isEmpty());
    // An id that is no longer in the store matches nothing in the loop and falls through to the
    // first host.
    const std::optional<QUuid> wanted = select ? select : editingID;
    for (int i = 0; wanted && i < hosts.size(); ++i) {
        if (hosts[i].id == *wanted) {
            hostPopup->setCurrentIndex(i);
            fill(hosts[i]);
            return;
        }
    }
    if (!hosts.isEmpty()) {
        hostPopup->setCurrentIndex(0);
        fill(hosts.first());
    } else {
        clearForm();
    }
}

// Asks for confirmation and starts an update of the stored entry, not of what the form holds, so
// callers with edits must save first. It also serves other windows: over is the parent of its
// alerts and decides who reports a failure.
void QRVNRemoteHostsWindow::updateHost(const QUuid &hostID, QWidget *over, const QString &hostName)
{
    const std::optional<RemoteHost> entry = RemoteHostStore::shared().host(hostID);
    if (!entry)
        return;
    // A second request for a host whose update is still going on is ignored without a message, so
    // two updates of one host are not started from here.
    if (const std::optional<HostUpdateState> state = HostUpdater::shared().state(hostID); state && state->isUnderWay())
        return;
    // Read before the question is asked, so the owner is not asked to confirm an update that has
    // nothing to send.
    const std::optional<HostUpdater::RunningPayload> running = HostUpdater::runningPayload();
    if (!running) {
        DialogPresenter::Alert alert;
        alert.message = QStringLiteral("This copy of Quorvane cannot be installed on a host");
        alert.informativeText = QStringLiteral("Its executable or its host service template cannot be read.");
        alert.buttons = {QStringLiteral("OK")};
        DialogPresenter::shared().runAlert(alert, over);
        return;
    }
    const QString fingerprint = BuildIdentity::current().fingerprint();
    DialogPresenter::Alert confirm;
    confirm.message = QStringLiteral("Install / update Quorvane on \u201C") + hostName + QStringLiteral("\u201D?");
    confirm.informativeText = QStringLiteral("This app (") + (fingerprint.isEmpty() ? QStringLiteral("unknown build") : fingerprint)
                              + QStringLiteral(") is copied to ") + entry->effectiveHostAppPath()
                              + QStringLiteral(" and host mode is restarted. Sessions on the host"
                                               " are saved and restored; windows reconnect by themselves.");
    confirm.buttons = {QStringLiteral("Install / Update"), QStringLiteral("Cancel")};
    confirm.cancelButton = 1;
    // The alert returns the index of the button pressed; 0 is Install / Update.
    if (DialogPresenter::shared().runAlert(confirm, over) != 0)
        return;
    // The failure alert may come long after this call, when the window under it can be gone. The
    // guarded pointer is then null, and the alert is shown without a parent.
    QPointer<QWidget> parent(over);
    // Compared now, while over is known to be valid; the callback gets only the result.
    const bool overThisWindow = over == shared().m_window.data();
    HostUpdater::shared().update(
        *entry, running->payload, running->unitTemplate, UserHome::path(), ProductIdentity::current().bundleId,
        [parent, overThisWindow, hostName](const HostUpdateState &state) {
            // The Remote Hosts window shows its own failures; another window gets an alert.
            if (state.kind != HostUpdateState::Kind::failed || overThisWindow)
                return;
            DialogPresenter::Alert alert;
            alert.style = DialogPresenter::Style::warning;
            alert.message = QStringLiteral("Updating ") + hostName + QStringLiteral(" failed at: ") + state.step;
            alert.informativeText = state.message;
            // An alert has little room, so it takes at most the last 800 characters of the log.
            // showUpdate() puts the whole tail into the result view.
            if (!state.logTail.isEmpty())
                alert.informativeText += QStringLiteral("\n\nHost log:\n") + state.logTail.right(800);
            alert.buttons = {QStringLiteral("OK")};
            DialogPresenter::shared().runAlert(alert, parent);
        });
}

void QRVNRemoteHostsWindow::installClicked()
{
    // Saving comes first because updateHost() reads the entry from the store by its id, and a new
    // entry has no id in editingID until it is saved.
    if (!saveHost() || !editingID)
        return;
    resultView->clear();
    updateHost(*editingID, m_window, displayName(formHost()));
}

// Shows the state of the edited host's update. The install button is off during the three working
// states and comes back on both endings, failure included, so the owner can try again.
void QRVNRemoteHostsWindow::showUpdate(const HostUpdateState &state)
{
    window();
    switch (state.kind) {
    case HostUpdateState::Kind::running:
    case HostUpdateState::Kind::verifying:
    case HostUpdateState::Kind::restarting:
        installButton->setEnabled(false);
        statusLabel->setText(state.summary());
        break;
    case HostUpdateState::Kind::succeeded:
        installButton->setEnabled(true);
        statusLabel->setText(QStringLiteral("\u2713 Host updated and running."));
        {
            // The check shown before the update is stale now: the updater refreshed it.
            QStringList lines;
            if (editingID) {
                if (const std::optional<RemoteHostReport> report = RemoteHostReportCache::shared().report(*editingID))
                    lines = report->summaryLines();
            }
            // The empty string leaves a blank line between the report and the warning. Without a
            // report it would come first, and trimmed() removes it.
            if (!state.staleAppPIDs.isEmpty())
                lines << QString() << HostUpdateState::staleAppWarning(state.staleAppPIDs);
            resultView->setPlainText(lines.join(QLatin1Char('\n')).trimmed());
        }
        break;
    case HostUpdateState::Kind::failed:
        installButton->setEnabled(true);
        statusLabel->setText(QStringLiteral("\u2717 ") + state.step + QStringLiteral(" failed."));
        resultView->setPlainText(state.logTail.isEmpty()
                                     ? state.message
                                     : state.message + QStringLiteral("\n\nHost log (last lines):\n") + state.logTail);
        break;
    }
}

// Puts one stored entry in the form and makes it the edited one. Unset optional values appear as
// empty fields, which formHost() turns back into unset ones, so saving an untouched entry does not
// invent a port or an app path.
void QRVNRemoteHostsWindow::fill(const RemoteHost &entry)
{
    window();
    editingID = entry.id;
    nameField->setText(entry.name);
    hostField->setText(entry.host);
    portField->setText(entry.port ? QString::number(*entry.port) : QString());
    userField->setText(entry.user);
    keyField->setText(entry.identityFile);
    appField->setText(entry.hostAppPath.value_or(QString()));
    // The button follows the update of the entry shown: left as the previous entry had
    // it, an update ending while another entry was shown kept it off for every host.
    const std::optional<HostUpdateState> update = HostUpdater::shared().state(entry.id);
    installButton->setEnabled(!update || !update->isUnderWay());
    statusLabel->clear();
    // The last known report is shown at once, without contacting the host.
    if (const std::optional<RemoteHostReport> report = RemoteHostReportCache::shared().report(entry.id))
        resultView->setPlainText(report->summaryLines().join(QLatin1Char('\n')));
    else
        resultView->clear();
}

// With editingID empty, the next save creates an entry instead of changing the one shown before.
void QRVNRemoteHostsWindow::clearForm()
{
    window();
    editingID.reset();
    for (QLineEdit *edit : {nameField, hostField, userField, keyField, appField})
        edit->clear();
    portField->clear();
    installButton->setEnabled(true);
    statusLabel->setText(QStringLiteral("New host \u2014 fill in and Save."));
    resultView->clear();
}

void QRVNRemoteHostsWindow::hostPicked()
{
    const int index = hostPopup->currentIndex();
    // The popup has index -1 when nothing is selected, as after newHost().
    if (index >= 0 && index < hosts.size())
        fill(hosts[index]);
}

void QRVNRemoteHostsWindow::newHost()
{
    window();
    hostPopup->setCurrentIndex(-1);
    clearForm();
    nameField->setFocus();
}

// Reads the form without checking it; saveHost() does the validation. While editingID is empty
// each call makes a fresh id, so two calls for an unsaved entry describe different hosts. Code
// that needs the stored entry's id calls this after saveHost() has set editingID.
RemoteHost QRVNRemoteHostsWindow::formHost() const
{
    RemoteHost entry;
    entry.id = editingID.value_or(QUuid::createUuid());
    entry.name = trimBlanks(nameField->text());
    entry.host = trimBlanks(hostField->text());
    // Empty leaves the port to ssh's configuration; text that is no number is refused
    // by the validation as an impossible port.
    const QString portText = trimBlanks(portField->text());
    if (!portText.isEmpty()) {
        bool isNumber = false;
        const qint64 port = portText.toLongLong(&isNumber, 10);
        // "2222" is stored as 2222, "22a" as 0, and an empty field leaves the port unset.
        entry.port = isNumber ? port : 0;
    }
    entry.user = trimBlanks(userField->text());
    entry.identityFile = trimBlanks(keyField->text());
    const QString app = trimBlanks(appField->text());
    if (!app.isEmpty())
        entry.hostAppPath = app;
    return entry;
}

// Validates the form, writes it to the store and shows it again from there. On false the status
// label says why and the store has not accepted the entry, so callers must stop. On true editingID
// is set, also for an entry that was new.
bool QRVNRemoteHostsWindow::saveHost()
{
    window();
    const RemoteHost entry = formHost();
    if (const std::optional<QString> error = entry.validationError()) {
        setStatus(QStringLiteral("\u26A0\uFE0E ") + *error);
        return false;
    }
    // An entry without a key path skips this test and leaves the choice of key to ssh. The path is
    // expanded first because the form may hold it with "~".
    if (const std::optional<QString> key = entry.expandedIdentityFile(UserHome::path()); key && !QFileInfo::exists(*key)) {
        setStatus(QStringLiteral("\u26A0\uFE0E No key file at ") + *key);
        return false;
    }
    if (const QString error = RemoteHostStore::shared().upsert(entry); !error.isEmpty()) {
        setStatus(QStringLiteral("\u2717 Could not save: ") + error);
        return false;
    }
    // Set from the entry just written, so that a new host keeps the id it was stored under and the
    // next save changes it instead of adding another.
    editingID = entry.id;
    reloadHosts(entry.id);
    // Must follow reloadHosts(), whose fill() clears the status label.
    setStatus(QStringLiteral("Saved. Press Connect\u2026 to open a project on this host."));
    return true;
}

void QRVNRemoteHostsWindow::saveClicked()
{
    saveHost();
}

void QRVNRemoteHostsWindow::removeHost()
{
    window();
    const auto it = std::find_if(hosts.cbegin(), hosts.cend(),
                                 [this](const RemoteHost &entry) { return editingID && entry.id == *editingID; });
    // A new entry that was never saved is not in the list, so there is nothing to remove and no
    // question is asked.
    if (it == hosts.cend())
        return;
    DialogPresenter::Alert alert;
    alert.message = QStringLiteral("Remove \u201C") + displayName(*it) + QStringLiteral("\u201D?");
    alert.informativeText = QStringLiteral("Remote tabs on this host stop being able to reconnect. "
                                           "Agents already running there in tmux are not touched.");
    alert.buttons = {QStringLiteral("Remove"), QStringLiteral("Cancel")};
    alert.destructiveButton = 0;
    alert.cancelButton = 1;
    if (DialogPresenter::shared().runAlert(alert, m_window) != 0)
        return;
    if (const QString error = RemoteHostStore::shared().remove(it->id); !error.isEmpty()) {
        setStatus(QStringLiteral("\u2717 Could not save: ") + error);
        return;
    }
    // Cleared first, so that reloadHosts() does not look for the removed entry and goes to the
    // first host left or to an empty form.
    editingID.reset();
    reloadHosts(std::nullopt);
}

void QRVNRemoteHostsWindow::chooseKey()
{
    const QString home = UserHome::path();
    QFileDialog dialog(m_window, QStringLiteral("Choose the PRIVATE key file (its path is stored, not its contents)"),
                       home + QStringLiteral("/.ssh"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    // Hidden entries are included because ssh keys usually live in a dot folder, which the dialog
    // would otherwise leave out.
    dialog.setFilter(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString path = dialog.selectedFiles().first();
    // With home "/home/me", "/home/me/.ssh/key" is stored as "~/.ssh/key". The slash in the test
    // keeps "/home/me2/key" whole, although it starts with the same letters.
    keyField->setText(path.startsWith(home + QLatin1Char('/')) ? QLatin1Char('~') + path.mid(home.size()) : path);
}

void QRVNRemoteHostsWindow::checkHost()
{
    if (!saveHost()) {
        // The previous check's text belongs to another entry (or another form): gone.
        resultView->clear();
        return;
    }
    // formHost() is read after the save, so it carries the id that was stored, which runCheck()
    // compares with editingID.
    runCheck(formHost(), true);
}

// Probes the host and shows the outcome. The check button stays off until some path ends the
// check, so each new exit from the callback or from offerHostKey() has to turn it on again.
// mayOfferKey is true for the owner's own check and false for the repeat after a key was trusted.
void QRVNRemoteHostsWindow::runCheck(const RemoteHost &entry, bool mayOfferKey)
{
    checkButton->setEnabled(false);
    setStatus(QStringLiteral("Checking ") + entry.sshTarget() + QStringLiteral("\u2026"));
    resultView->clear();
    QPointer<QRVNRemoteHostsWindow> guard(this);
    RemoteHostProbe::run(entry, 30.0, this, [guard, entry, mayOfferKey](const RemoteHostProbe::Outcome &outcome) {
        if (!guard)
            return;
        // The owner moved to another entry meanwhile: this answer is not about the host
        // the form shows. A good report still reaches the cache, shown when picked again.
        if (guard->editingID != entry.id) {
            guard->checkButton->setEnabled(true);
            return;
        }
        if (!outcome.ok()) {
            // A host ssh has not met: its key is shown, never taken on trust.
            if (mayOfferKey && HostKeyTrust::isUnknownHostKey(outcome.failure)) {
                // The button is left off here because the check goes on in offerHostKey(), which
                // either ends it or runs it again.
                guard->offerHostKey(entry, outcome.failure);
                return;
            }
            guard->checkButton->setEnabled(true);
            guard->showCheckFailure(outcome.failure);
            return;
        }
        guard->checkButton->setEnabled(true);
        const RemoteHostReport &report = *outcome.report;
        // A working ssh connection is not enough for success: the report must also hold a host
        // mode that is usable. Otherwise the summary below tells what is wrong.
        if (report.hostMode && report.hostMode->isUsable())
            guard->setStatus(QStringLiteral("\u2713 Connected \u2014 Quorvane host mode is running."));
        else
            guard->setStatus(QStringLiteral("\u26A0\uFE0E Connected, but Quorvane host mode is not usable (see below)."));
        guard->resultView->setPlainText(report.summaryLines().join(QLatin1Char('\n')));
    });
}

void QRVNRemoteHostsWindow::showCheckFailure(const QString &message)
{
    setStatus(QStringLiteral("\u2717 Check failed."));
    // A changed host key is no matter of the login key: saying so would send the owner
    // to the wrong file.
    resultView->setPlainText(message + QStringLiteral("\n\n")
                             + (HostKeyTrust::isChangedHostKey(message) ? kChangedKeyAdvice : kCheckAdvice));
}

// Reads the keys the host presents, shows their fingerprints and stores them only after the owner
// agrees. The steps are chained callbacks: scan, question, trust, then one more check. sshMessage
// is carried along so that giving up shows the original failure.
void QRVNRemoteHostsWindow::offerHostKey(const RemoteHost &entry, const QString &sshMessage)
{
    setStatus(QStringLiteral("Reading the key of ") + entry.sshTarget() + QStringLiteral("\u2026"));
    QPointer<QRVNRemoteHostsWindow> guard(this);
    HostKeyTrust::scan(entry, this, [guard, entry, sshMessage](const HostKeyTrust::Scan &scan) {
        if (!guard)
            return;
        // No key could be read, so there is nothing to compare; the scan's error is added below
        // ssh's message.
        if (scan.keys.isEmpty()) {
            guard->checkButton->setEnabled(true);
            guard->showCheckFailure(sshMessage + QStringLiteral("\n") + scan.error);
            return;
        }
        QStringList prints;
        for (const HostKeyTrust::Key &key : scan.keys)
            prints << key.type + QStringLiteral("  ") + key.fingerprint;
        DialogPresenter::Alert alert;
        alert.message = QStringLiteral("Trust the key of \u201C") + displayName(entry) + QStringLiteral("\u201D?");
        alert.informativeText =
            QStringLiteral("This computer has not met ") + entry.sshTarget() + QStringLiteral(" before. Its keys:\n\n")
            + prints.join(QLatin1Char('\n'))
            + QStringLiteral("\n\nCompare them with what the host itself shows (ssh-keygen -lf on its "
                             "/etc/ssh/ssh_host_*_key.pub) before trusting them.");
        alert.buttons = {QStringLiteral("Trust This Key"), QStringLiteral("Cancel")};
        alert.cancelButton = 1;
        alert.style = DialogPresenter::Style::warning;
        DialogPresenter::shared().showSheet(alert, guard->m_window, [guard, entry, sshMessage, scan](int button) {
            if (!guard)
                return;
            // Anything but the first button counts as a refusal, and no key is stored.
            if (button != 0) {
                guard->checkButton->setEnabled(true);
                guard->showCheckFailure(sshMessage);
                return;
            }
            // Passes on the very keys whose fingerprints were displayed, without scanning again,
            // so what gets trusted is what the owner compared.
            HostKeyTrust::trust(entry, scan.keys, guard, [guard, entry](const QString &error) {
                if (!guard)
                    return;
                if (!error.isEmpty()) {
                    guard->checkButton->setEnabled(true);
                    guard->setStatus(QStringLiteral("\u2717 Could not trust the key."));
                    guard->resultView->setPlainText(error);
                    return;
                }
                // Checked again, and a second refusal is shown as it is.
                guard->runCheck(entry, false);
            });
        });
    });
}

// Saves first, so the connection uses the values in the form. Only the id is handed to the
// delegate, with this window as the one to open over; without a delegate nothing further happens.
void QRVNRemoteHostsWindow::connectClicked()
{
    if (!saveHost() || !editingID)
        return;
    if (QRVNAppDelegate *delegate = QRVNAppDelegate::shared())
        delegate->connectRemoteHost(*editingID, m_window);
}
