#include "Agent/Providers/GrokHome.h"

#include "Agent/Providers/CrownScratch.h"
#include "Agent/Providers/TOMLLiteral.h"
#include "Diagnostics/Diag.h"
#include "Platform/RegularFile.h"
#include "Platform/RuntimeDir.h"
#include "Platform/UserHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QString kFragmentsName = QStringLiteral("qrvn-fragments");
const QString kConfigName = QStringLiteral("config.toml");

// The home sits in a folder other users may be able to reach in the fallback case, and
// it holds the control socket's token: a folder found at its path is taken only when it
// is a real folder of ours that nobody else can enter.
bool ensureDirectory(const QString &path)
{
    if (!RuntimeDir::isPrivateFolder(CrownScratch::folder()))
        return false;
    return RuntimeDir::ensurePrivateFolder(path);
}

void linkOwnerEntries(const QString &into)
{
    const QString owner = GrokHome::ownerHome();
    QDir ownerDir(owner);
    if (!ownerDir.exists())
        return;
    const QStringList names = ownerDir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                     | QDir::NoDotAndDotDot,
                                                 QDir::Unsorted);
    for (const QString &name : names) {
        if (name == kConfigName)
            continue;
        const QString source = QDir(owner).absoluteFilePath(name);
        const QByteArray destination = QFile::encodeName(into + QLatin1Char('/') + name);
        struct stat st {};
        if (::lstat(destination.constData(), &st) == 0) {
            if (!S_ISLNK(st.st_mode))
                continue; // a real file or folder of the private home stays
            ::unlink(destination.constData());
        }
        ::symlink(QFile::encodeName(source).constData(), destination.constData());
    }
}

QList<QPair<QString, QString>> loadFragments(const QUuid &sessionID)
{
    QList<QPair<QString, QString>> fragments;
    const QString folder = GrokHome::fragmentsFolder(sessionID);
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Unsorted);
    for (const QString &name : names) {
        if (!name.endsWith(QLatin1String(".toml")))
            continue;
        // Only what addFragment wrote, a regular file of our own: the worker may write in
        // its private home, and a link it left here would copy whatever file it names
        // (one its sandbox hides) into the config.toml it reads.
        const std::optional<QByteArray> content =
            RegularFile::readSettings(folder + QLatin1Char('/') + name, RegularFile::Links::refuse).data;
        if (!content)
            continue;
        fragments.append({name.chopped(5), QString::fromUtf8(*content)});
    }
    return fragments;
}

QString ownerConfigText()
{
    // Read as the window's thread starts the tab: a FIFO there would hold it for good, and
    // a device or sparse file would fill its memory. The owner may keep it as a link.
    return QString::fromUtf8(RegularFile::readSettings(GrokHome::ownerHome() + QStringLiteral("/config.toml"))
                                 .data.value_or(QByteArray()));
}

void logFailure(const QString &message, const QString &dir)
{
    Diag::log(DiagLevel::error, QStringLiteral("grok_home_failed"), QStringLiteral("Grok"),
              message, {{QStringLiteral("dir"), dir}});
}
}

QString GrokHome::ownerHome()
{
    // An empty value is no folder: taken as one, it made the current folder the home.
    const QString fromEnv = qEnvironmentVariable("GROK_HOME");
    if (!fromEnv.isEmpty())
        return fromEnv;
    return UserHome::path() + QStringLiteral("/.grok");
}

QString GrokHome::privateHome(const QUuid &sessionID)
{
    return CrownScratch::path(QStringLiteral("grok-home"), sessionID, QStringLiteral("d"));
}

QString GrokHome::fragmentsFolder(const QUuid &sessionID)
{
    return privateHome(sessionID) + QLatin1Char('/') + kFragmentsName;
}

bool GrokHome::addFragment(const QUuid &sessionID, const QString &name, const QString &toml)
{
    if (!ensureDirectory(privateHome(sessionID)) || !ensureDirectory(fragmentsFolder(sessionID)))
        return false;
    return CrownScratch::write(toml.toUtf8(),
                               fragmentsFolder(sessionID) + QLatin1Char('/') + name
                                   + QStringLiteral(".toml"),
                               false);
}

bool GrokHome::hasFragments(const QUuid &sessionID)
{
    const QStringList names =
        QDir(fragmentsFolder(sessionID)).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                   | QDir::NoDotAndDotDot);
    return std::any_of(names.cbegin(), names.cend(),
                       [](const QString &n) { return n.endsWith(QLatin1String(".toml")); });
}

std::optional<QString> GrokHome::prepare(const QUuid &sessionID)
{
    if (!hasFragments(sessionID))
        return std::nullopt;
    const QString home = privateHome(sessionID);
    if (!ensureDirectory(home)) {
        logFailure(QStringLiteral("could not create the private GROK_HOME"), home);
        return std::nullopt;
    }
    linkOwnerEntries(home);
    const QString text = configTOML(ownerConfigText(), loadFragments(sessionID));
    if (!CrownScratch::write(text.toUtf8(), home + QLatin1Char('/') + kConfigName, false)) {
        logFailure(QStringLiteral("could not write config.toml in GROK_HOME"), home);
        return std::nullopt;
    }
    return home;
}

void GrokHome::discard(const QUuid &sessionID)
{
    CrownScratch::remove(QStringLiteral("grok-home"), sessionID, QStringLiteral("d"));
}

QString GrokHome::configTOML(const QString &ownerConfig,
                             const QList<QPair<QString, QString>> &fragments)
{
    QString text = ownerConfig;
    if (!text.isEmpty() && !text.endsWith(QLatin1Char('\n')))
        text += QLatin1Char('\n');
    const QString rule =
        QStringLiteral("# ") + QString(69, QLatin1Char('-')) + QLatin1Char('\n');
    text += QLatin1Char('\n');
    text += rule;
    text += QStringLiteral(
        "# Appended by Quorvane for ONE session, in a private $GROK_HOME under the\n"
        "# per-user temp dir. Your own ~/.grok/config.toml was not modified; the\n"
        "# text above is a copy of it. Everything else in this directory is a\n"
        "# symlink back to your real ~/.grok.\n");
    text += rule;
    QList<QPair<QString, QString>> sorted = fragments;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &fragment : sorted) {
        text += fragment.second;
        if (!fragment.second.endsWith(QLatin1Char('\n')))
            text += QLatin1Char('\n');
        text += QLatin1Char('\n');
    }
    return text;
}

QString GrokHome::hookBlock(const QString &event, const QString &command,
                            const std::optional<QString> &matcher, int timeout)
{
    QString text = QStringLiteral("[[hooks.") + event + QStringLiteral("]]\n");
    if (matcher)
        text += QStringLiteral("matcher = ") + TOMLLiteral::string(*matcher) + QLatin1Char('\n');
    text += QStringLiteral("hooks = [ { type = \"command\", command = ")
            + TOMLLiteral::string(command) + QStringLiteral(", timeout = ")
            + QString::number(timeout) + QStringLiteral(" } ]\n");
    return text;
}
