#include "ProjectManager.h"

#include "Platform/AtomicFile.h"
#include "ProductIdentity.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

QJsonObject ProjectManager::Project::toJson() const
{
    QJsonObject o{{QStringLiteral("path"), path}, {QStringLiteral("isExpanded"), isExpanded}};
    if (hostName)
        o.insert(QStringLiteral("hostName"), *hostName);
    return o;
}

std::optional<ProjectManager::Project> ProjectManager::Project::fromJson(const QJsonValue &value)
{
    const QJsonObject o = value.toObject();
    const QJsonValue path = o.value(QStringLiteral("path"));
    const QJsonValue expanded = o.value(QStringLiteral("isExpanded"));
    const QJsonValue host = o.value(QStringLiteral("hostName"));
    if (!value.isObject() || !path.isString() || !expanded.isBool())
        return std::nullopt;
    if (!host.isUndefined() && !host.isNull() && !host.isString())
        return std::nullopt;
    Project p;
    p.path = path.toString();
    p.isExpanded = expanded.toBool();
    if (host.isString())
        p.hostName = host.toString();
    return p;
}

ProjectManager &ProjectManager::shared()
{
    static ProjectManager manager = [] {
        ProjectManager m(ProductIdentity::current().configDirPath() + QStringLiteral("/projects.json"));
        m.load();
        return m;
    }();
    return manager;
}

ProjectManager::ProjectManager(const QString &configPath)
    : m_configPath(configPath)
{
}

void ProjectManager::load()
{
    QFile file(m_configPath);
    if (!file.open(QIODevice::ReadOnly))
        return;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray()) {
        m_keepAsideBeforeSave = true;
        return;
    }
    // One damaged entry costs that entry, not the whole list; the file is kept aside so
    // the entry can still be recovered by hand.
    QList<Project> kept;
    const QJsonArray array = doc.array();
    for (const QJsonValue &element : array) {
        const auto project = Project::fromJson(element);
        if (!project) {
            m_keepAsideBeforeSave = true;
            continue;
        }
        if (project->path.startsWith(QLatin1String("remote:/")) || QFileInfo::exists(project->path))
            kept.append(*project);
    }
    m_projects = kept;
}

void ProjectManager::save()
{
    AtomicFile::makeDirs(QFileInfo(m_configPath).path(), 0700);
    QJsonArray array;
    for (const Project &p : std::as_const(m_projects))
        array.append(p.toJson());
    QByteArray bytes = QJsonDocument(array).toJson(QJsonDocument::Compact);
    // The file's established form escapes slashes; "/" only occurs inside strings.
    bytes.replace("/", "\\/");
    if (m_keepAsideBeforeSave && QFileInfo::exists(m_configPath)) {
        if (AtomicFile::keepAside(m_configPath).isEmpty())
            return; // writing now would destroy the only copy
    }
    m_keepAsideBeforeSave = false;
    AtomicFile::write(m_configPath, bytes, 0600);
}

void ProjectManager::addProject(const QString &path, const std::optional<QString> &hostName)
{
    m_projects.removeIf([&path](const Project &p) { return p.path == path; });
    m_projects.prepend(Project{path, true, hostName});
    save();
}

void ProjectManager::removeProject(const QString &path)
{
    m_projects.removeIf([&path](const Project &p) { return p.path == path; });
    save();
}
