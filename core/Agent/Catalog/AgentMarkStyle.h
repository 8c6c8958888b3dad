#pragma once
// Which icon mark draws an agent: Claude Code's asterisk, Codex's knot, Grok's bolt or
// the shell's terminal.

enum class AgentMarkStyle { asterisk, knot, bolt, terminal };
