#pragma once
// The usage popover's content: a title line with a refresh button, a detailed/compact
// switcher and one column per metered agent (a clickable agent row; expanded, one row per
// limit window). Subscribes to every agent's limits while it lives and rebuilds on each
// delivery.

#include "Agent/Limits/AgentLimits.h"
#include "AppSettings.h"
#include "QRVNUsageAgentSpec.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QUuid>
#include <QWidget>

#include <optional>

class QVBoxLayout;

class QRVNUsagePopoverController : public QWidget
{
    Q_OBJECT
public:
    // No specs: every local metered agent.
    explicit QRVNUsagePopoverController(std::optional<QList<QRVNUsageAgentSpec>> specs = std::nullopt,
                                        QWidget *parent = nullptr);
    ~QRVNUsagePopoverController() override;

    QRVNUsageDetailLevel level() const { return m_level; }
    const QList<QRVNUsageAgentSpec> &specs() const { return m_specs; }
    bool isExpanded(const QString &agentID) const { return m_expanded.contains(agentID); }

    void refreshClicked();
    void levelChanged(int index);
    void toggleExpansion(const QString &agentID);

private:
    void applyLevelToExpansion();
    void rebuildRows();
    void subscribe();
    QWidget *makeHeader();
    QWidget *makeSwitcher();
    QWidget *makeAgentColumn(const QRVNUsageAgentSpec &spec);
    QWidget *makeAgentRow(const QRVNUsageAgentSpec &spec, const std::optional<AgentLimits> &limits);
    QWidget *makeBarRows(const AgentLimits &limits);

    QList<QRVNUsageAgentSpec> m_specs;
    QHash<QString, AgentLimits> m_limits;
    QList<std::pair<std::shared_ptr<AgentLimitsService>, QUuid>> m_subscriptions;
    QSet<QString> m_expanded;
    QRVNUsageDetailLevel m_level;
    QVBoxLayout *m_rows = nullptr;
};

// The popover window around a controller: frameless, closed by a click outside. That
// closing click is swallowed, so the press on the meter that closed it does not reopen it.
class QRVNUsagePopover : public QWidget
{
public:
    // Any content will do: the chat's model picker shows in one too.
    explicit QRVNUsagePopover(QWidget *content);
    // The usage content, none for other content.
    QRVNUsagePopoverController *content() const { return qobject_cast<QRVNUsagePopoverController *>(m_content); }
    QWidget *body() const { return m_content; }
    // Above the anchor (its top edge), below it when the screen has no room above, and
    // within the screen's width. It stays so as its content grows or shrinks.
    void showAbove(QWidget *anchor);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeAtAnchor();

    QWidget *m_content;
    QPointer<QWidget> m_anchor;
};
