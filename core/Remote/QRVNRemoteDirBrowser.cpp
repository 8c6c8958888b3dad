/*
 * Lets the user walk the folders of a remote host over ssh in a modal dialog and hands back the
 * folder last listed when they accept. run() starts the first listing, then blocks in exec() while
 * the answers come in. Going up, typing a path, double-clicking a row and creating a folder all
 * lead to load(), which sends a listing script through runScript(); show() then stores the answer
 * in m_current and m_names, and the next step builds its path from those two. m_generation ties an
 * answer to its request, so a late reply to an earlier step is dropped instead of replacing a
 * newer one.
 */
#include "Remote/QRVNRemoteDirBrowser.h"

#include "Platform/DialogPresenter.h"
#include "Platform/UserHome.h"
#include "ProcessRunner.h"
#include "Remote/QRVNRemoteHostsWindow.h"
#include "Remote/RemoteCommand.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

QRVNRemoteDirBrowser::QRVNRemoteDirBrowser(const RemoteHost &host, QWidget *parent)
    : QDialog(parent)
    , m_host(host)
{
    setWindowTitle(QStringLiteral("Choose a folder on ") + QRVNRemoteHostsWindow::displayName(host));
    setModal(true);
    auto *outer = new QVBoxLayout(this);
    auto *message = new QLabel(QStringLiteral("Choose a folder on ") + QRVNRemoteHostsWindow::displayName(host), this);
    // A QLabel guesses the format by default, so a host name with tags in it would be rendered as
    // markup without this.
    message->setTextFormat(Qt::PlainText);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    outer->addWidget(message);

    auto *accessory = new QWidget(this);
    accessory->setFixedSize(420, 290);
    auto *stack = new QVBoxLayout(accessory);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    auto *row = new QHBoxLayout;
    auto *up = new QPushButton(QStringLiteral("\u2191 Up"), accessory);
    m_pathField = new QLineEdit(accessory);
    auto *newFolder = new QPushButton(QStringLiteral("New Folder\u2026"), accessory);
    row->addWidget(up);
    row->addWidget(m_pathField, 1);
    row->addWidget(newFolder);
    stack->addLayout(row);
    m_table = new QTableWidget(0, 1, accessory);
    m_table->setFixedSize(420, 220);
    m_table->horizontalHeader()->hide();
    m_table->verticalHeader()->hide();
    m_table->setColumnWidth(0, 380);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setShowGrid(false);
    m_table->setTextElideMode(Qt::ElideRight);
    stack->addWidget(m_table);
    m_status = new QLabel(accessory);
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    QFont small = m_status->font();
    small.setPointSize(11);
    m_status->setFont(small);
    m_status->setForegroundRole(QPalette::PlaceholderText);
    stack->addWidget(m_status);
    outer->addWidget(accessory);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_choose = new QPushButton(QStringLiteral("Choose This Folder"), this);
    m_choose->setDefault(true);
    // Stays off until show() has a first listing; before that m_current is empty and there is no
    // folder to return.
    m_choose->setEnabled(false);
    buttons->addWidget(cancel);
    buttons->addWidget(m_choose);
    outer->addLayout(buttons);

    connect(up, &QPushButton::clicked, this, &QRVNRemoteDirBrowser::goUp);
    connect(newFolder, &QPushButton::clicked, this, &QRVNRemoteDirBrowser::makeFolder);
    connect(m_pathField, &QLineEdit::returnPressed, this, &QRVNRemoteDirBrowser::pathEntered);
    connect(m_table, &QTableWidget::cellDoubleClicked, this, [this] { openSelected(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_choose, &QPushButton::clicked, this, [this] {
        if (!m_current.isEmpty())
            accept();
    });
}

std::optional<QString> QRVNRemoteDirBrowser::run(const QString &start)
{
    // The request goes out before exec(), so the dialog opens with its loading text already set.
    load(start.isEmpty() ? QStringLiteral("~") : start);
    if (exec() == QDialog::Accepted && !m_current.isEmpty())
        return m_current;
    return std::nullopt;
}

void QRVNRemoteDirBrowser::load(const QString &path)
{
    const quint64 generation = ++m_generation;
    m_status->setText(QStringLiteral("Loading\u2026"));
    // The dialog can be destroyed while ssh is still running, so the callback holds a guarded
    // pointer and tests it before touching a member.
    QPointer<QRVNRemoteDirBrowser> self(this);
    runScript(RemoteDirListing::listScript(path), [self, generation](const auto &listing) {
        if (!self || generation != self->m_generation)
            return;
        // A failed listing changes only the status text. m_current, m_names and the table keep the
        // last good listing, so the owner can go on from there.
        if (!listing) {
            self->m_status->setText(QStringLiteral("\u2717 Cannot open that folder (or the host is unreachable)."));
            return;
        }
        self->show(*listing);
    });
}

void QRVNRemoteDirBrowser::show(const RemoteDirListing::Listing &listing)
{
    // The path comes from the answer, not from the request: asking for "~" gives back a full path
    // that goUp() can cut and openSelected() can extend.
    m_current = listing.path;
    // Row n of the table shows m_names[n]. openSelected() relies on that order and reads the name
    // here, because the cell text carries an icon in front.
    m_names = listing.directories;
    m_pathField->setText(listing.path);
    m_table->setRowCount(int(m_names.size()));
    for (int row = 0; row < m_names.size(); ++row)
        m_table->setItem(row, 0, new QTableWidgetItem(QStringLiteral("\U0001F4C1 ") + m_names.at(row)));
    m_status->setText(m_names.isEmpty() ? QStringLiteral("No sub-folders.") : QString());
    m_choose->setEnabled(true);
}

void QRVNRemoteDirBrowser::runScript(const QString &script, Done done)
{
    // With BatchMode ssh fails instead of waiting for a password that this dialog has no way to
    // ask for. The script is quoted so that it reaches the remote shell as one argument.
    const RemoteCommand::SshLine line =
        RemoteCommand::sshLine(m_host,
                               {QStringLiteral("-o"), QStringLiteral("BatchMode=yes"), QStringLiteral("-o"),
                                QStringLiteral("ConnectTimeout=8")},
                               RemoteCommand::loginShellPrefix() + RemoteCommand::quote(script), UserHome::path());
    if (!line.ok()) {
        // The entry never reaches ssh; the owner reads why instead of a generic failure.
        const QString refusal = line.refusal;
        QPointer<QRVNRemoteDirBrowser> self(this);
        const quint64 generation = m_generation;
        // done is not called on this path, so the refusal is written to the status label here.
        // Queuing it delivers it after the caller has returned, as with a real answer, and the
        // generation test drops it if another request has started by then.
        QMetaObject::invokeMethod(this, [self, refusal, generation] {
            if (!self || generation != self->m_generation)
                return;
            self->m_status->setText(QStringLiteral("\u2717 ") + refusal);
        }, Qt::QueuedConnection);
        return;
    }
    // Only standard output is parsed. When it holds no listing, done receives an empty optional
    // and each caller words its own failure.
    ProcessRunner::run(RemoteCommand::sshProgram(), line.arguments, std::nullopt,
                       RemoteCommand::sshEnvironment(ProcessRunner::currentEnvironment()), 20.0, nullptr,
                       [done](const ProcessRunner::Result &result) { done(RemoteDirListing::parse(result.stdOut)); });
}

void QRVNRemoteDirBrowser::keyPressEvent(QKeyEvent *event)
{
    // The path field passes Return on once it has asked for the typed folder; the dialog
    // would then press "Choose This Folder" and hand back the folder listed before.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && m_pathField->hasFocus()) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void QRVNRemoteDirBrowser::goUp()
{
    QString parent = m_current;
    const qsizetype slash = parent.lastIndexOf(QLatin1Char('/'));
    // "/srv/data" has its last slash at 4 and becomes "/srv"; "/srv" has it at 0 and becomes "/".
    // The root stays "/", so going up from there just lists it again.
    parent = slash > 0 ? parent.left(slash) : QStringLiteral("/");
    load(parent);
}

void QRVNRemoteDirBrowser::pathEntered()
{
    load(m_pathField->text());
}

void QRVNRemoteDirBrowser::openSelected()
{
    int row = m_table->currentRow();
    if (row < 0 || row >= m_names.size())
        return;
    const QString &name = m_names.at(row);
    // The root already ends in a slash, so joining it like other folders would give "//etc"
    // instead of "/etc".
    load(m_current == QLatin1String("/") ? QString(QLatin1Char('/') + name) : QString(m_current + QLatin1Char('/') + name));
}

void QRVNRemoteDirBrowser::makeFolder()
{
    DialogPresenter::Alert alert;
    alert.message = QStringLiteral("New folder in ") + m_current;
    alert.buttons = {QStringLiteral("Create"), QStringLiteral("Cancel")};
    alert.cancelButton = 1;
    alert.style = DialogPresenter::Style::informational;
    alert.field = DialogPresenter::Alert::TextField{QString(), QString(), 260, 24};
    const DialogPresenter::FieldAnswer answer = DialogPresenter::shared().runFieldAlert(alert, this);
    if (answer.button != 0)
        return;
    const std::optional<QString> name = RemoteDirListing::validFolderName(answer.text);
    if (!name) {
        // An empty name is ignored without a message; the other refusals say what was wrong with
        // the text.
        const QString typed = answer.text.trimmed();
        if (typed.contains(QLatin1Char('/')))
            m_status->setText(QStringLiteral("\u2717 A folder name cannot contain \u201c/\u201d; make one folder at a time."));
        else if (!typed.isEmpty())
            m_status->setText(QStringLiteral("\u2717 \u201c") + typed + QStringLiteral("\u201d cannot be a folder name."));
        return;
    }
    m_status->setText(QStringLiteral("Creating\u2026"));
    // Raising the generation here also drops a listing still on its way, which would otherwise
    // change the current folder while the new one is being made.
    const quint64 generation = ++m_generation;
    QPointer<QRVNRemoteDirBrowser> self(this);
    runScript(RemoteDirListing::makeDirectoryScript(m_current, *name), [self, generation, name](const auto &listing) {
        if (!self || generation != self->m_generation)
            return;
        // The script's answer serves only for its path; load() then lists that folder under a
        // generation of its own.
        if (listing)
            self->load(listing->path);
        else
            self->m_status->setText(QStringLiteral("\u2717 Could not create \u201c") + *name + QStringLiteral("\u201d here."));
    });
}

#include "moc_QRVNRemoteDirBrowser.cpp"
