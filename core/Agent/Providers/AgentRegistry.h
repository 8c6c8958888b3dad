#pragma once
// The fixed list of agent tools, Claude Code, Codex and Grok in this order, looked up by
// id. The shell is not an agent here; an unknown id (the shell's included) gives Claude
// Code.

#include <QList>
#include <QString>

#include <memory>

class AgentProvider;

namespace AgentRegistry {
using ProviderRef = std::shared_ptr<const AgentProvider>;

const QList<ProviderRef> &all();
const ProviderRef &defaultProvider(); // `default`: a Claude Code provider of its own
// Exact match on id (case matters, no trimming); else the default.
ProviderRef provider(const QString &id);
// The providers of `all` that can be crowned, in order; computed on every call.
QList<ProviderRef> crownable();
}
