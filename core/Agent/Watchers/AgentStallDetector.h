#pragma once
// Stalls of an agent read from its transcript, rollout or hook events: why it stalled.

struct AgentStallDetector
{
    // auth: the login expired; sessionStart: the agent never started a conversation.
    enum class Reason { auth, sessionStart };
};
