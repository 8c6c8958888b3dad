/*
 * Lays out a remote project's empty pane as a centred column: title, address, status, three
 * buttons and a note. The constructor fixes the layout and the click wiring once; update() then
 * changes only texts, visibility and enabled state, so it can run again whenever the project or
 * its link changes. A null link gives the plain remote face with just the terminal button, a link
 * the face with all three. Clicks leave through the callbacks the owner sets, so the view itself
 * starts nothing.
 */
#include "Remote/QRVNRemoteProjectEmptyView.h"

#include "Remote/HostProjectLink.h"
#include "Remote/RemoteHostStore.h"
#include "Remote/RemoteProject.h"
#include "Theme.h"
#include "WindowText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
constexpr int wrapWidth = 520;
constexpr int maxWrappedLines = 3;

// The saved name without surrounding blanks and tabs, else the address; "remote host"
// for an id no saved host has.
QString hostNameFor(const RemoteProject &project)
{
    // Looked up on every call, so a host renamed in the store shows its new name at the next
    // update.
    const auto host = RemoteHostStore::shared().host(project.hostID);
    if (!host)
        return QStringLiteral("remote host");
    QString name = host->name;
    // The empty test must come first, since front() and back() need at least one character. A name
    // of blanks only shrinks to nothing here and so falls back to the address.
    while (!name.isEmpty() && (name.front() == QLatin1Char(' ') || name.front() == QLatin1Char('\t')))
        name.remove(0, 1);
    while (!name.isEmpty() && (name.back() == QLatin1Char(' ') || name.back() == QLatin1Char('\t')))
        name.chop(1);
    return name.isEmpty() ? host->host : name;
}
}

QRVNRemoteProjectEmptyView::QRVNRemoteProjectEmptyView(QWidget *parent)
    : QWidget(parent)
    , m_title(WindowText::centredLabel(18, QFont::DemiBold, Theme::text1(), this))
    , m_detail(WindowText::centredLabel(12, QFont::Normal, Theme::text3(), this))
    , m_status(WindowText::centredWrappingLabel(11, QFont::Normal, Theme::text2(), wrapWidth, maxWrappedLines, this))
    , m_note(WindowText::centredWrappingLabel(11, QFont::Normal, Theme::text3(), wrapWidth, maxWrappedLines, this))
    , m_crownButton(new QPushButton(QStringLiteral("👑 Crown This Project"), this))
    , m_agentButton(new QPushButton(QStringLiteral("New Agent Session"), this))
    , m_tmuxButton(new QPushButton(QStringLiteral("Remote Terminal (tmux)…"), this))
{
    WindowText::setBackground(this, Theme::bg());

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addWidget(m_crownButton);
    buttons->addWidget(m_agentButton);
    buttons->addWidget(m_tmuxButton);
    auto *column = new QVBoxLayout;
    column->setSpacing(12);
    column->addWidget(m_title, 0, Qt::AlignHCenter);
    column->addWidget(m_detail, 0, Qt::AlignHCenter);
    // The wrapping labels are centred by their maximum width; the buttons keep their own.
    column->addWidget(m_status);
    column->addLayout(buttons);
    column->setAlignment(buttons, Qt::AlignHCenter);
    column->addWidget(m_note);
    auto *outer = new QVBoxLayout(this);
    outer->addStretch();
    outer->addLayout(column);
    outer->addStretch();

    // Each callback is read at the click, not now, so the owner may set or replace it after
    // construction; an unset one makes the click do nothing.
    connect(m_crownButton, &QPushButton::clicked, this, [this] { if (onCrown) onCrown(); });
    connect(m_agentButton, &QPushButton::clicked, this, [this] { if (onAgent) onAgent(); });
    connect(m_tmuxButton, &QPushButton::clicked, this, [this] { if (onNewSession) onNewSession(); });
}

void QRVNRemoteProjectEmptyView::update(const RemoteProject &project, const HostProjectLink *link)
{
    const QString hostName = hostNameFor(project);
    m_title->setText(QStringLiteral("🌐 ") + project.displayName(hostName));
    // A host listed as "build" with the path "~/app" reads "build:~/app".
    m_detail->setText(hostName + QLatin1Char(':') + project.path);
    m_crownButton->setVisible(link != nullptr);
    m_agentButton->setVisible(link != nullptr);
    if (link) {
        // A link may have no client yet, so the pointer is tested before its state. A project
        // error disables both buttons even while the host is connected.
        const HostClient *client = link->client();
        const bool usable = client && client->state() == HostClient::State::connected && !link->projectError();
        m_crownButton->setEnabled(usable);
        m_agentButton->setEnabled(usable);
        // The link's banner wins over the idle text, so that text shows only when there is no
        // banner.
        m_status->setText(link->bannerText().value_or(
            QStringLiteral("No sessions on ") + hostName
            + QStringLiteral(" yet. They run there and keep running with this computer closed.")));
        m_note->setText(QStringLiteral("The sidebar and the file tree show the project's git state, worktrees and "
                                       "files as they are on the host."));
        // Set in both branches because one view can gain or lose its link between updates, and the
        // label would otherwise stay from the other face.
        m_tmuxButton->setText(QStringLiteral("Remote Terminal (tmux)…"));
    } else {
        m_crownButton->setEnabled(false);
        m_agentButton->setEnabled(false);
        // Drops the text an earlier update with a link may have left.
        m_status->clear();
        m_note->setText(QStringLiteral("Remote project: file tree, git and worktrees are local-only for now."));
        m_tmuxButton->setText(QStringLiteral("New Remote Session…"));
    }
}

#include "moc_QRVNRemoteProjectEmptyView.cpp"
