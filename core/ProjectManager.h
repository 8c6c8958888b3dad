#pragma once
// The projects the owner has opened, most recent first, kept in "projects.json" of the
// configuration directory so the start window can offer them again. Main thread only.

#include <QList>
#include <QSet>
#include <QString>

#include <optional>

class QJsonObject;
class QJsonValue;

class ProjectManager
{
public:
    struct Project
    {
        QString path; // a folder, or a remote identity beginning "remote:/"
        bool isExpanded = true;
        std::optional<QString> hostName;

        QJsonObject toJson() const;
        static std::optional<Project> fromJson(const QJsonValue &value);
        bool operator==(const Project &other) const = default;
    };

    // Loads once, on first use, from the current flavour's configuration directory.
    static ProjectManager &shared();
    // A manager over another file; nothing is read until load().
    explicit ProjectManager(const QString &configPath);

    const QList<Project> &projects() const { return m_projects; }
    QString configPath() const { return m_configPath; }

    void load();
    void save();
    void addProject(const QString &path, const std::optional<QString> &hostName = std::nullopt);
    void removeProject(const QString &path);

private:
    QList<Project> m_projects;
    const QString m_configPath;
    // The file on disk held something we could not read back; it is moved to
    // "projects.json.bad" before the next save overwrites it.
    bool m_keepAsideBeforeSave = false;
    // The last read failed for another reason than a missing file: nothing is written
    // over the file until a read succeeds; removals meanwhile are applied then.
    bool m_readFailed = false;
    QSet<QString> m_removedSinceRead;
};
