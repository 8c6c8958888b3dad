#include "Remote/RemoteSessionDialogView.h"

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Platform/UserDefaults.h"
#include "Remote/HostKeyTrust.h"
#include "Remote/QRVNRemoteDirBrowser.h"
#include "Remote/QRVNRemoteHostsWindow.h"
#include "Remote/RemoteCommand.h"
#include "Remote/RemoteHostReportCache.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
RemoteSessionDialogView::Probe &probeSlot()
{
    static RemoteSessionDialogView::Probe probe;
    return probe;
}

QString hostTitle(const RemoteHost &host)
{
    return QRVNRemoteHostsWindow::displayName(host);
}

}

RemoteSessionDialogView::RemoteSessionDialogView(const QList<RemoteHost> &hosts, QRVNRemoteSessionDialog::Mode mode,
                                                 const std::optional<QRVNRemoteSessionDialog::Preset> &preset,
                                                 QWidget *parent)
    : QDialog(parent)
    , m_hosts(hosts)
    , m_mode(mode)
    , m_preset(preset)
{
    const bool connectMode = mode == QRVNRemoteSessionDialog::Mode::connect;
    setWindowTitle(connectMode ? QStringLiteral("Connect to Remote Host") : QStringLiteral("Remote Terminal (tmux)"));
    auto *outer = new QVBoxLayout(this);
    auto *message = new QLabel(windowTitle(), this);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    outer->addWidget(message);
    auto *informative = new QLabel(
        connectMode ? QStringLiteral("Opens the project in Quorvane host mode on that machine: the crown, its workers and "
                                     "every session run THERE and keep running while this computer sleeps or is "
                                     "closed. Reopening the project shows them again.")
                    : QStringLiteral("A single agent on the host inside tmux. It keeps running when this computer "
                                     "sleeps or disconnects; reopening the tab reattaches to it."),
        this);
    informative->setWordWrap(true);
    informative->setFixedWidth(360);
    outer->addWidget(informative);

    auto *accessory = new QWidget(this);
    accessory->setFixedWidth(360);
    accessory->setMinimumHeight(130);
    auto *stack = new QVBoxLayout(accessory);
    stack->setContentsMargins(0, 0, 0, 0);
    auto *grid = new QFormLayout;
    grid->setLabelAlignment(Qt::AlignRight);
    grid->setVerticalSpacing(8);
    hostPopup = new QComboBox(accessory);
    for (const RemoteHost &host : m_hosts)
        hostPopup->addItem(hostTitle(host));
    grid->addRow(QStringLiteral("Host"), hostPopup);
    auto *dirRow = new QHBoxLayout;
    dirField = new QLineEdit(accessory);
    dirField->setFixedWidth(190);
    dirField->setPlaceholderText(QStringLiteral("~/projects/app"));
    auto *browse = new QPushButton(QStringLiteral("Browse\u2026"), accessory);
    dirRow->addWidget(dirField);
    dirRow->addWidget(browse);
    dirRow->addStretch(1);
    grid->addRow(QStringLiteral("Directory"), dirRow);
    agentPopup = new QComboBox(accessory);
    grid->addRow(QStringLiteral("Agent"), agentPopup);
    grid->setRowVisible(agentPopup, !connectMode);
    stack->addLayout(grid);
    status = new QLabel(accessory);
    status->setTextFormat(Qt::PlainText);
    status->setWordWrap(true);
    status->setFixedWidth(340);
    QFont small = status->font();
    small.setPointSize(11);
    status->setFont(small);
    status->setForegroundRole(QPalette::PlaceholderText);
    stack->addWidget(status);
    trustButton = new QPushButton(QStringLiteral("Trust Host Key\u2026"), accessory);
    trustButton->hide();
    stack->addWidget(trustButton, 0, Qt::AlignLeft);
    stack->addStretch(1);
    outer->addWidget(accessory);

    auto *buttons = new QHBoxLayout;
    if (connectMode) {
        auto *hostsButton = new QPushButton(QStringLiteral("Hosts\u2026"), this);
        buttons->addWidget(hostsButton);
        connect(hostsButton, &QPushButton::clicked, this, [this] {
            showHostsWindow();
            reject();
        });
    }
    buttons->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), this);
    firstButton = new QPushButton(connectMode ? QStringLiteral("Connect") : QStringLiteral("Open"), this);
    firstButton->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(firstButton);
    outer->addLayout(buttons);

    connect(hostPopup, &QComboBox::activated, this, [this] { hostChanged(); });
    connect(browse, &QPushButton::clicked, this, &RemoteSessionDialogView::browseClicked);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(firstButton, &QPushButton::clicked, this, &QDialog::accept);
    // An unknown host key is trusted in the Remote Hosts window, after the owner saw it.
    connect(trustButton, &QPushButton::clicked, this, [this] {
        if (const RemoteHost *host = pickedHost()) {
            QRVNRemoteHostsWindow &hosts = QRVNRemoteHostsWindow::shared();
            hosts.present(host->id, std::nullopt);
            // Its check offers the key it reads, with its fingerprint, to be trusted.
            if (hosts.checkButton)
                hosts.checkHost();
        }
    });

    if (m_preset) {
        for (int i = 0; i < m_hosts.size(); ++i) {
            if (m_hosts.at(i).id == m_preset->hostID) {
                hostPopup->setCurrentIndex(i);
                break;
            }
        }
    }
    setAgents({});
    hostChanged();
}

void RemoteSessionDialogView::setProbeForTesting(Probe probe)
{
    probeSlot() = std::move(probe);
}

QString RemoteSessionDialogView::lastDirKey(const QUuid &hostID)
{
    return QStringLiteral("quorvane.remote.lastDir.") + hostID.toString(QUuid::WithoutBraces).toUpper();
}

const RemoteHost *RemoteSessionDialogView::pickedHost() const
{
    const int index = hostPopup->currentIndex();
    return index >= 0 && index < m_hosts.size() ? &m_hosts.at(index) : nullptr;
}

void RemoteSessionDialogView::hostChanged()
{
    const RemoteHost *host = pickedHost();
    if (!host)
        return;
    trustButton->hide();
    if (m_preset && m_preset->hostID == host->id)
        dirField->setText(m_preset->directory);
    else
        dirField->setText(UserDefaults::standard().stringValue(lastDirKey(host->id)).value_or(QStringLiteral("~")));

    // Every pick ends the previous host's check, also when this host's report is cached:
    // a late answer would otherwise put that host's agents (their paths there) under this one.
    const quint64 generation = ++probeGeneration;
    if (const std::optional<RemoteHostReport> report = RemoteHostReportCache::shared().report(host->id)) {
        apply(*report);
        return;
    }
    setAgents({});
    status->setText(QStringLiteral("Checking ") + hostTitle(*host) + QStringLiteral("\u2026"));
    QPointer<RemoteSessionDialogView> self(this);
    auto completion = [self, generation](const RemoteHostProbe::Outcome &outcome) {
        if (!self || generation != self->probeGeneration)
            return;
        if (!outcome.ok()) {
            self->status->setText(QStringLiteral("\u2717 Could not check the host: ") + outcome.failure);
            self->trustButton->setVisible(HostKeyTrust::isUnknownHostKey(outcome.failure));
            if (self->m_mode == QRVNRemoteSessionDialog::Mode::connect)
                self->firstButton->setEnabled(true);
            return;
        }
        self->apply(*outcome.report);
    };
    if (probeSlot())
        probeSlot()(*host, this, completion);
    else
        RemoteHostProbe::run(*host, 30.0, this, completion);
}

void RemoteSessionDialogView::setAgents(const QList<QPair<QString, QString>> &list)
{
    agents = list;
    agentPopup->clear();
    for (const auto &agent : list)
        agentPopup->addItem(AgentRegistry::provider(agent.first)->displayName());
    agentPopup->setEnabled(!list.isEmpty());
    firstButton->setEnabled(!list.isEmpty() || m_mode == QRVNRemoteSessionDialog::Mode::connect);
}

void RemoteSessionDialogView::apply(const RemoteHostReport &report)
{
    QList<QPair<QString, QString>> found;
    for (const QString &id : report.installedAgentIDs({QStringLiteral("claude"), QStringLiteral("codex"), QStringLiteral("grok")})) {
        if (const auto tool = report.tool(id); tool && tool->path)
            found.append({id, *tool->path});
    }
    setAgents(found);
    if (m_mode == QRVNRemoteSessionDialog::Mode::connect) {
        QString line;
        for (const QString &summary : report.summaryLines()) {
            if (summary.contains(QStringLiteral("host mode"))) {
                line = summary;
                break;
            }
        }
        status->setText(line);
        firstButton->setEnabled(true);
        return;
    }
    const auto tmux = report.tool(QStringLiteral("tmux"));
    const bool hasTmux = tmux && tmux->path;
    if (found.isEmpty())
        status->setText(QStringLiteral("No agents (claude / codex / grok) found on this host."));
    else if (hasTmux)
        status->setText(QString());
    else
        status->setText(QStringLiteral("\u26A0\uFE0E tmux is not installed on the host \u2014 the session cannot survive a "
                                       "disconnect and will not start. Run: ")
                        + RemoteCommand::tmuxInstallAdvice());
    firstButton->setEnabled(!found.isEmpty() && hasTmux);
}

void RemoteSessionDialogView::browseClicked()
{
    const RemoteHost *host = pickedHost();
    if (!host)
        return;
    QRVNRemoteDirBrowser browser(*host, this);
    if (const std::optional<QString> folder = browser.run(QRVNRemoteHostsWindow::trimmedBlanks(dirField->text())))
        dirField->setText(*folder);
}

std::optional<QRVNRemoteSessionDialog::Choice> RemoteSessionDialogView::currentChoice() const
{
    const RemoteHost *host = pickedHost();
    if (!host)
        return std::nullopt;
    QString directory = QRVNRemoteHostsWindow::trimmedBlanks(dirField->text());
    if (directory.isEmpty())
        directory = QStringLiteral("~");
    if (m_mode == QRVNRemoteSessionDialog::Mode::connect)
        return QRVNRemoteSessionDialog::Choice{*host, directory, QString(), QString()};
    const int index = agentPopup->currentIndex();
    if (index < 0 || index >= agents.size())
        return std::nullopt;
    return QRVNRemoteSessionDialog::Choice{*host, directory, agents.at(index).first, agents.at(index).second};
}

std::optional<QRVNRemoteSessionDialog::Choice> RemoteSessionDialogView::confirm()
{
    const std::optional<QRVNRemoteSessionDialog::Choice> choice = currentChoice();
    if (choice)
        UserDefaults::standard().setValue(lastDirKey(choice->host.id), choice->directory);
    return choice;
}

void RemoteSessionDialogView::showHostsWindow()
{
    const RemoteHost *host = pickedHost();
    QRVNRemoteHostsWindow::shared().present(host ? std::optional<QUuid>(host->id) : std::nullopt, std::nullopt);
}

#include "moc_RemoteSessionDialogView.cpp"
