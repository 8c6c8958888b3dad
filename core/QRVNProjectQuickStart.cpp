#include "QRVNProjectQuickStart.h"

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "QRVNOnboardingView.h"
#include "Theme.h"
#include "WindowText.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QHBoxLayout *row(const QList<QPushButton *> &buttons)
{
    auto *layout = new QHBoxLayout;
    layout->setSpacing(8);
    layout->addStretch();
    for (QPushButton *button : buttons)
        layout->addWidget(button);
    layout->addStretch();
    return layout;
}
}

QRVNProjectQuickStart::QRVNProjectQuickStart(QWidget *parent)
    : QWidget(parent)
    , m_title(WindowText::centredLabel(18, QFont::DemiBold, Theme::text1(), this))
    , m_detail(WindowText::centredLabel(12, QFont::Normal, Theme::text3(), this))
    , m_dutyButton(new QPushButton(QStringLiteral("Duty Watcher"), this))
    , m_terminalButton(new QPushButton(QStringLiteral("Terminal"), this))
    , m_installButton(new QPushButton(QStringLiteral("Install an Agent…"), this))
    , m_whatsNewButton(new QPushButton(QStringLiteral("What's New"), this))
{
    WindowText::setBackground(this, Theme::bg());

    for (const AgentRegistry::ProviderRef &agent : AgentRegistry::crownable()) {
        auto *button = new QPushButton(QStringLiteral("👑 Crown ") + agent->shortName(), this);
        connect(button, &QPushButton::clicked, this, [this, agent] {
            if (onStartOrchestrator)
                onStartOrchestrator(agent);
        });
        m_crownButtons.append(button);
    }
    for (const AgentRegistry::ProviderRef &agent : AgentRegistry::all()) {
        auto *button = new QPushButton(agent->displayName(), this);
        connect(button, &QPushButton::clicked, this, [this, agent] {
            if (onStartAgent)
                onStartAgent(agent);
        });
        m_agentButtons.append(button);
    }
    connect(m_dutyButton, &QPushButton::clicked, this, [this] { if (onStartDuty) onStartDuty(); });
    connect(m_terminalButton, &QPushButton::clicked, this, [this] { if (onOpenTerminal) onOpenTerminal(); });
    connect(m_installButton, &QPushButton::clicked, this, [this] { if (onInstallAgent) onInstallAgent(); });
    // It opens the dependency checklist, which this build lacks.
    if (!QRVNOnboardingView::isBuilt) {
        m_installButton->setEnabled(false);
        m_installButton->setToolTip(QRVNOnboardingView::notBuiltText());
    }
    connect(m_whatsNewButton, &QPushButton::clicked, this, [this] { if (onWhatsNew) onWhatsNew(); });

    auto *column = new QVBoxLayout;
    column->setSpacing(12);
    column->addWidget(m_title, 0, Qt::AlignHCenter);
    column->addWidget(m_detail, 0, Qt::AlignHCenter);
    column->addLayout(row(m_crownButtons + QList<QPushButton *>{m_dutyButton}));
    column->addLayout(row(m_agentButtons + QList<QPushButton *>{m_terminalButton}));
    column->addLayout(row({m_installButton, m_whatsNewButton}));
    auto *outer = new QVBoxLayout(this);
    outer->addStretch();
    outer->addLayout(column);
    outer->addStretch();
}

QRVNProjectQuickStart::~QRVNProjectQuickStart() = default;

void QRVNProjectQuickStart::update(const std::optional<QString> &projectDir)
{
    m_projectDir = projectDir;
    if (projectDir && !projectDir->isEmpty()) {
        const QString name = QFileInfo(QDir::cleanPath(*projectDir)).fileName();
        m_title->setText(name.isEmpty() ? *projectDir : name);
        m_detail->setText(QDir::toNativeSeparators(*projectDir));
    } else {
        m_title->setText(QStringLiteral("No project folder"));
        m_detail->clear();
    }
}

#include "moc_QRVNProjectQuickStart.cpp"
