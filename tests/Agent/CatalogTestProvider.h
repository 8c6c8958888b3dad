/*
 * Answers the AgentProvider interface with values fixed at construction, so a test knows exactly
 * what the catalog falls back on. The lists are returned as given, blanks and repeats included,
 * which leaves tidying them to the catalog.
 */
#pragma once
// A provider with chosen built-in models and efforts, for the model catalog tests.

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Terminal/AgentStateMonitor.h"

class CatalogTestProvider final : public AgentProvider
{
public:
    CatalogTestProvider(QString id, QStringList models, QStringList efforts = {}, QString binary = {})
        : m_id(std::move(id)), m_models(std::move(models)), m_efforts(std::move(efforts)),
          m_binary(std::move(binary)) {}
    QString id() const override { return m_id; }
    QString displayName() const override { return m_id; }
    QColor accentColor() const override { return QColor(1, 2, 3); }
    AgentMarkStyle markStyle() const override { return AgentMarkStyle::bolt; }
    QStringList selectableModels() const override { return m_models; }
    QStringList selectableEfforts() const override { return m_efforts; }
    QString binaryName() const override { return m_binary; }
    // Ignores its argument: the command is the bare binary name, empty unless a test sets one.
    QString resolveLaunchCommand(const QString &) const override { return m_binary; }
    // Returns a null pointer, so this provider does not suit code that needs a monitor.
    std::unique_ptr<AgentStateMonitor> makeStateMonitor(const QUuid &) const override { return {}; }

private:
    QString m_id;
    QStringList m_models;
    QStringList m_efforts;
    QString m_binary;
};
