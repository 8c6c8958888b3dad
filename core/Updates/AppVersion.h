#pragma once
// A version text reduced to its dot-separated numbers, for ordering builds. "1.10.3" is
// above "1.9"; "1.2", "1.2.0" and "1.02" are the same version; "2.0-beta" is "2.0".

#include <QList>
#include <QString>

struct AppVersion
{
    explicit AppVersion(const QString &text);

    QList<qint64> parts; // each 0 or more
    QString raw;         // never consulted by comparisons

    // A missing position counts as 0.
    bool operator<(const AppVersion &other) const;
    // Neither is less than the other.
    bool isSameVersion(const AppVersion &other) const { return !(*this < other) && !(other < *this); }
};

// The versions the owner rolled back from, oldest first, at most eight: never installed
// again, never offered as a rollback target.
struct UpdateQuarantine
{
    static constexpr qsizetype capacity = 8;

    explicit UpdateQuarantine(const QStringList &versions = {});
    // Moves the version to the end in the form given, dropping the oldest beyond eight.
    void block(const QString &version);
    // No entry is the same version.
    bool allows(const QString &version) const;

    QStringList versions;
};
