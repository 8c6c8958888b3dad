#pragma once
// The Codex account usage endpoint's answer: up to two rate-limit windows. Every key is
// optional; a key of the wrong JSON type makes the whole answer undecodable.

#include <QByteArray>

#include <optional>

struct CodexUsageWindow
{
    std::optional<double> usedPercent;        // "used_percent"
    std::optional<double> resetAt;            // "reset_at", seconds since 1970
    std::optional<double> resetAfterSeconds;  // "reset_after_seconds"
    std::optional<double> limitWindowSeconds; // "limit_window_seconds"
};

struct CodexRateLimit
{
    std::optional<CodexUsageWindow> primaryWindow;   // "primary_window"
    std::optional<CodexUsageWindow> secondaryWindow; // "secondary_window"
};

struct CodexUsageResponse
{
    std::optional<CodexRateLimit> rateLimit; // "rate_limit"

    static std::optional<CodexUsageResponse> decode(const QByteArray &body);
};
