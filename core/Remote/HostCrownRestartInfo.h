#pragma once
// One crown restart as a host-mode project reports it: the crown, where the restart
// stands, and the texts the mirroring window shows (already worded on the host).

#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <optional>

struct HostCrownRestartInfo
{
    enum class Phase { preparing, waiting, stalled, ready, cancelled, failed, done, crownGone };

    QUuid crown;
    QString project;
    QString name;
    Phase phase = Phase::preparing;
    QString status;
    std::optional<QString> brief;
    bool hasBrief = false;
    QString issues;
    QString summary;
    QString handoff;

    bool operator==(const HostCrownRestartInfo &) const = default;

    // The wire words: "preparing" ... "crown_gone".
    static QString phaseRawValue(Phase phase);
    static std::optional<Phase> phaseFromRawValue(const QString &raw);
    // A record without a crown UUID or with an unknown phase decodes to none.
    static std::optional<HostCrownRestartInfo> fromJson(const QJsonObject &object);
    QJsonObject toJson() const;
    // done, cancelled and failed end the restart on the host.
    bool isFinal() const;
    // This restart as ended on the host while no window of it listened: the same crown,
    // project, name, handoff and issues, phase done, a fixed status, no brief or summary.
    HostCrownRestartInfo finishedElsewhere() const;
};
