#pragma once
// The document one diagnostics upload sends: who sends it, the period it covers, a count
// of its events, the events and the report excerpts they name. Built, capped, sent and
// dropped within one upload run.

#include "Diagnostics/DiagAttachment.h"
#include "Diagnostics/DiagEvent.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <optional>

class OrderedJsonWriter;

// The sender, read afresh for every envelope.
struct DiagUploadContext
{
    QString installID;
    QString app;
    QString channel;
    QString appVersion;
    std::optional<qint64> build;
    std::optional<QString> buildCommit;
    QString osVersion; // major.minor.patch, the patch always written

    // This build and this computer, with the given install id. Any thread.
    static DiagUploadContext live(const QString &installID);
    // A decimal integer (optional sign, ASCII digits, nothing else) in 0 … 2,147,483,647.
    static std::optional<qint64> buildNumber(const QString &text);
};

struct DiagSummary
{
    qint64 errors = 0;
    qint64 warnings = 0;
    qint64 crashes = 0;
    qint64 hangs = 0;
    QMap<QString, qint64> byKind;
    bool truncated = false;

    DiagSummary() = default;
    DiagSummary(const QList<DiagEvent> &events, bool truncated);
    static const QSet<QString> &crashKinds();
    static const QSet<QString> &hangKinds();

    bool operator==(const DiagSummary &other) const = default;
};

struct DiagEnvelope
{
    qint64 schema = 1;
    DiagUploadContext sender; // written flat, install_id to os_version
    QString mode;
    QDateTime periodStart;
    QDateTime periodEnd;
    DiagSummary summary; // of the events as built, before capping
    QList<DiagEvent> events;
    QList<DiagAttachment> attachments;

    // Compact JSON, keys in the documented order, "/" plain, absent build values as null.
    QByteArray jsonData() const;
    void encode(OrderedJsonWriter &writer) const;
};
