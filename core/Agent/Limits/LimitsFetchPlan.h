#pragma once
// What a limits service's request builder answers: a request ready to send, credentials
// known to have expired, or nothing to ask.

#include <QNetworkRequest>

struct LimitsFetchPlan
{
    enum class Kind { request, staleCredentials, unavailable };

    Kind kind = Kind::unavailable;
    QNetworkRequest request; // only meaningful for Kind::request

    static LimitsFetchPlan makeRequest(const QNetworkRequest &request)
    {
        return {Kind::request, request};
    }
    static LimitsFetchPlan staleCredentials() { return {Kind::staleCredentials, {}}; }
    static LimitsFetchPlan unavailable() { return {Kind::unavailable, {}}; }
};
