#pragma once
// Reading what a real agent tool wrote in its private home, from our own process.

#include <QByteArray>
#include <QDirIterator>
#include <QFile>
#include <QString>
#include <QStringList>

namespace ToolFiles {

// Files matching pattern anywhere below folder.
inline QStringList find(const QString &folder, const QString &pattern)
{
    QStringList found;
    QDirIterator it(folder, {pattern}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    return found;
}

inline QString readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Our process reads ~ where the tool writes it, in the tool's own home, while this lives.
class HomeSwitch
{
public:
    explicit HomeSwitch(const QString &home) : m_old(qgetenv("HOME")) { qputenv("HOME", home.toUtf8()); }
    ~HomeSwitch() { qputenv("HOME", m_old); }
    HomeSwitch(const HomeSwitch &) = delete;
    HomeSwitch &operator=(const HomeSwitch &) = delete;

private:
    QByteArray m_old;
};

}
