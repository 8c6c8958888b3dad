#pragma once
// Which build this is (source commit and build date) and how a peer's build relates to
// it, so a client can tell a host that runs an older or newer build.

#include <QString>

#include <optional>

struct BuildIdentity
{
    enum class Relation { same, olderHost, newerHost, different, unknown };

    QString commit;
    QString date;

    static const BuildIdentity &current();
    // From raw build values; absent values or ones beginning with "__" count as unset.
    static BuildIdentity fromValues(const std::optional<QString> &commit,
                                    const std::optional<QString> &date);

    QString fingerprint() const;
    static Relation relation(const QString &host, const QString &client);
    static QString phrase(Relation relation);
};
