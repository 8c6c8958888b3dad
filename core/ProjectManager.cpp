#include "ProjectManager.h"

#include "Diagnostics/Diag.h"
#include "Platform/AtomicFile.h"
#include "Platform/RegularFile.h"
#include "ProductIdentity.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
    const RegularFile::Read file = RegularFile::readAll(m_configPath);
    if (!file.data) {
        // Only a missing file means "no projects". Any other failure (too many open
        // files, no permission, a FIFO) says nothing about the file: saving our list
        // over it would lose every project the owner had.
        m_readFailed = file.error != ENOENT;
        if (file.refused)
            Diag::logRefusedFile(m_configPath, QStringLiteral("Projects"));
        else if (m_readFailed)
            Diag::log(DiagLevel::error, QStringLiteral("projects_read_failed"), QStringLiteral("Projects"),
                      QStringLiteral("could not read the project list; it is not saved over until it can be read"),
                      {{QStringLiteral("path"), m_configPath}, {QStringLiteral("error"), QString::fromLocal8Bit(std::strerror(file.error))}});
        return;
    }
    m_readFailed = false;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(*file.data, &error);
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
    if (m_readFailed) {
        // Try again: the failure may have passed (descriptors freed, permission given).
        const QList<Project> wanted = m_projects;
        load();
        if (m_readFailed) {
            m_projects = wanted;
            return;
        }
        // The file is readable now: apply what this process added or removed to it.
        QList<Project> merged = wanted;
        for (const Project &p : std::as_const(m_projects)) {
            const bool known = std::any_of(merged.cbegin(), merged.cend(),
                                           [&p](const Project &m) { return m.path == p.path; });
            if (!known && !m_removedSinceRead.contains(p.path))
                merged.append(p);
        }
        m_projects = merged;
    }
    m_removedSinceRead.clear();
    AtomicFile::makeDirs(QFileInfo(m_configPath).path(), 0700);
    QJsonArray array;
    for (const Project &p : std::as_const(m_projects))
        array.append(p.toJson());
    QByteArray bytes = QJsonDocument(array).toJson(QJsonDocument::Compact);
    // The file's established form escapes slashes; "/" only occurs inside strings.
    bytes.replace("/", "\\/");
    if (m_keepAsideBeforeSave && QFileInfo::exists(m_configPath)) {
        const QString aside = AtomicFile::keepAside(m_configPath);
        if (aside.isEmpty()) {
            // Writing now would destroy the only copy; the next save tries again.
            Diag::log(DiagLevel::error, QStringLiteral("projects_keep_aside_failed"), QStringLiteral("Projects"),
                      QStringLiteral("could not keep the unreadable project list aside; not saved"),
                      {{QStringLiteral("path"), m_configPath}});
            return;
        }
        Diag::log(DiagLevel::warning, QStringLiteral("projects_kept_aside"), QStringLiteral("Projects"),
                  QStringLiteral("the unreadable project list was kept aside"),
                  {{QStringLiteral("path"), m_configPath}, {QStringLiteral("aside"), aside}});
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
    if (m_readFailed)
        m_removedSinceRead.insert(path);
    m_projects.removeIf([&path](const Project &p) { return p.path == path; });
    save();
}
