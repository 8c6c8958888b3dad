#include "Diagnostics/CrashSymbolizer.h"

#include "Platform/AtomicFile.h"
#include "Platform/ElfImage.h"
#include "Platform/ModuleLoader.h"
#include "Platform/RegularFile.h"

#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryFile>

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>

namespace {
const QString backtraceHeading = QStringLiteral("Backtrace:");

struct Frame
{
    int line = 0;     // index in the report's lines
    QString object;
    quint64 offset = 0;
    bool returnAddress = true; // all but the faulting instruction's frame
};

// Bytes of a module in a private temporary file, for the tools that read files.
std::unique_ptr<QTemporaryFile> copyOf(const QByteArray &bytes)
{
    auto file = std::make_unique<QTemporaryFile>();
    if (!file->open() || file->write(bytes) != bytes.size() || !file->flush())
        return nullptr;
    return file;
}

QString field(const QStringList &lines, const QString &name)
{
    const QString prefix = name + QStringLiteral(": ");
    for (const QString &line : lines) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size());
        if (line == backtraceHeading)
            break;
    }
    return {};
}

// Names for the given link-time addresses of one object, in order: "function" or
// "function (file:line)", empty where the object has no name for it.
QStringList namesFor(const QString &tool, const QString &object, const QList<quint64> &addresses)
{
    QStringList arguments{QStringLiteral("-C"), QStringLiteral("-f"), QStringLiteral("-e"), object};
    for (const quint64 address : addresses)
        arguments << QStringLiteral("0x") + QString::number(address, 16);
    QProcess process;
    process.setProgram(tool);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        process.kill();
        process.waitForFinished(1000);
        return {};
    }
    const QStringList out = QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'));
    QStringList names;
    for (qsizetype i = 0; i + 1 < out.size() && names.size() < addresses.size(); i += 2) {
        const QString function = out.at(i).trimmed();
        if (function.isEmpty() || function == QLatin1String("??")) {
            names << QString();
            continue;
        }
        // Only the file's name: where the build machine kept its sources says nothing more.
        const QString where = out.at(i + 1).trimmed();
        const QString file = where.section(QLatin1Char(':'), 0, -2);
        const QString line = where.section(QLatin1Char(':'), -1).section(QLatin1Char(' '), 0, 0);
        if (file.isEmpty() || file.startsWith(QLatin1String("??")) || line == QLatin1String("0") || line == QLatin1String("?"))
            names << function;
        else
            names << function + QStringLiteral(" (") + QFileInfo(file).fileName() + QLatin1Char(':') + line + QLatin1Char(')');
    }
    return names;
}
}

namespace CrashSymbolizer {

QString symbolise(const QString &report)
{
    QStringList lines = report.split(QLatin1Char('\n'));
    const qsizetype heading = lines.indexOf(backtraceHeading);
    if (heading < 0)
        return report;
    for (qsizetype i = 0; i < heading; ++i) {
        if (lines.at(i).startsWith(QLatin1String(markerPrefix)))
            return report;
    }
    static const QRegularExpression frameLine(QStringLiteral(R"(^\d+  0x([0-9a-f]+)  (/.*) \+0x([0-9a-f]+)$)"));
    const QString faulting = field(lines, QStringLiteral("PC")).mid(2);
    QList<Frame> frames;
    for (qsizetype i = heading + 1; i < lines.size(); ++i) {
        const QRegularExpressionMatch match = frameLine.match(lines.at(i));
        if (match.hasMatch())
            frames << Frame{int(i), match.captured(2), match.captured(3).toULongLong(nullptr, 16),
                            match.captured(1) != faulting};
    }
    int total = 0;
    for (qsizetype i = heading + 1; i < lines.size(); ++i)
        total += lines.at(i).isEmpty() ? 0 : 1;
    if (total == 0)
        return report;
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("addr2line"));
    if (tool.isEmpty())
        return report;

    const QString executable = field(lines, QStringLiteral("Path"));
    const QString recordedId = field(lines, QStringLiteral("Build ID"));
    bool otherBuild = false;
    QMap<QString, QList<int>> byObject; // frame indexes per object, objects in a stable order
    for (int i = 0; i < frames.size(); ++i)
        byObject[frames.at(i).object] << i;
    int named = 0;
    for (auto it = byObject.cbegin(); it != byObject.cend(); ++it) {
        QString object = it.key();
        // What names the addresses: the object itself, unless it carries its debug
        // information apart.
        QString namer;
        // A module ran from a memory file gone with the process; this build carries the
        // same library when it is the build that crashed.
        std::unique_ptr<QTemporaryFile> moduleCopy;
        std::unique_ptr<QTemporaryFile> debugCopy;
        if (const std::optional<ModuleLoader::Module> module = ModuleLoader::moduleOfMappedObject(object)) {
            if (recordedId.isEmpty() || recordedId != QString::fromLatin1(ElfImage::runningBuildId()))
                continue;
            const QByteArray library = ModuleLoader::libraryBytes(*module);
            const QByteArray debugInfo = ModuleLoader::debugInfoBytes(*module);
            moduleCopy = copyOf(library);
            if (!moduleCopy)
                continue;
            object = moduleCopy->fileName();
            // The library's segments place an offset; the debug information, which keeps
            // the addresses but not the file layout, names it.
            if (debugInfo.constData() != library.constData()) {
                debugCopy = copyOf(debugInfo);
                if (!debugCopy)
                    continue;
                namer = debugCopy->fileName();
            }
        }
        if (namer.isEmpty())
            namer = object;
        // A file replaced since the crash is not the object that ran.
        if (object.endsWith(QLatin1String(" (deleted)")))
            continue;
        if (object == executable && !recordedId.isEmpty() && recordedId != QLatin1String("none") &&
            QString::fromLatin1(ElfImage::buildId(object)) != recordedId) {
            otherBuild = true;
            continue;
        }
        QList<int> which;
        QList<quint64> addresses;
        for (const int index : it.value()) {
            const std::optional<quint64> address = ElfImage::addressOfFileOffset(object, frames.at(index).offset);
            if (!address)
                continue;
            which << index;
            // A return address follows its call: the byte before it is in the calling line.
            addresses << (frames.at(index).returnAddress && *address > 0 ? *address - 1 : *address);
        }
        if (addresses.isEmpty())
            continue;
        const QStringList names = namesFor(tool, namer, addresses);
        for (qsizetype k = 0; k < names.size() && k < which.size(); ++k) {
            if (names.at(k).isEmpty())
                continue;
            lines[frames.at(which.at(k)).line] += QStringLiteral("  ") + names.at(k);
            ++named;
        }
    }
    QString marker = QLatin1String(markerPrefix) + QString::number(named) + QStringLiteral(" of ") +
                     QString::number(total) + QStringLiteral(" frames");
    if (otherBuild)
        marker += QStringLiteral("; the executable at Path is no longer the build that crashed, so its frames stay unnamed");
    lines.insert(heading, marker);
    return lines.join(QLatin1Char('\n'));
}

bool symboliseFile(const QString &path)
{
    // The scan and the prompt may both reach for the same report.
    static QMutex lock;
    QMutexLocker locker(&lock);
    const RegularFile::Read read = RegularFile::readAll(path);
    if (!read.data)
        return false;
    const QString text = QString::fromUtf8(*read.data);
    const QString named = symbolise(text);
    if (named == text)
        return text.contains(QLatin1Char('\n') + QLatin1String(markerPrefix));
    struct stat before {};
    const QByteArray encoded = QFile::encodeName(path);
    if (::lstat(encoded.constData(), &before) != 0 || !AtomicFile::write(path, named.toUtf8(), 0600))
        return false;
    const timespec times[2]{before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, encoded.constData(), times, AT_SYMLINK_NOFOLLOW);
    return true;
}
}
