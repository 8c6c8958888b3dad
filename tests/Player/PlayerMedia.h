#pragma once
// Short test media made at test time with GStreamer: a few seconds of its test picture as
// Ogg Theora, video only (test machines have no sound device), or with a sound track.

#include "TestHome.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <optional>

namespace PlayerMedia {
// Runs a GStreamer pipeline that ends in a file of this name; the file, or nothing with
// the reason in `why`.
inline std::optional<QString> made(const QString &name, const QString &suffix, QStringList pipeline, QString *why)
{
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0"));
    if (tool.isEmpty()) {
        *why = QStringLiteral("gst-launch-1.0 is not installed");
        return std::nullopt;
    }
    const QString path = TestHome::makeDir(QStringLiteral("media-") + name) + QLatin1Char('/') + name + suffix;
    pipeline.prepend(QStringLiteral("-q"));
    pipeline << QStringLiteral("!") << QStringLiteral("filesink") << QStringLiteral("location=") + path;
    QProcess gst;
    gst.start(tool, pipeline);
    if (!gst.waitForFinished(60000) || gst.exitCode() != 0 || !QFile::exists(path)) {
        *why = QStringLiteral("GStreamer could not make the %1 clip: ").arg(suffix) + QString::fromUtf8(gst.readAllStandardError());
        return std::nullopt;
    }
    return path;
}

// `seconds` of the test picture at 10 frames a second, 160 x 90, Theora.
inline QStringList theoraPicture(int seconds)
{
    return {QStringLiteral("videotestsrc"), QStringLiteral("num-buffers=%1").arg(seconds * 10), QStringLiteral("!"),
            QStringLiteral("video/x-raw,width=160,height=90,framerate=10/1"), QStringLiteral("!"),
            QStringLiteral("theoraenc")};
}

// The file, or nothing with the reason in `why`.
inline std::optional<QString> makeClip(const QString &name, int seconds, QString *why)
{
    return made(name, QStringLiteral(".ogv"),
                theoraPicture(seconds) << QStringLiteral("!") << QStringLiteral("oggmux"), why);
}

// A video with a sound track, as Matroska: its muxer names the sound track "Audio".
inline std::optional<QString> makeVideoWithSound(const QString &name, int seconds, QString *why)
{
    return made(name, QStringLiteral(".mkv"),
                theoraPicture(seconds) << QStringLiteral("!") << QStringLiteral("queue") << QStringLiteral("!")
                                       << QStringLiteral("mux.") << QStringLiteral("audiotestsrc")
                                       << QStringLiteral("num-buffers=%1").arg(seconds * 43) << QStringLiteral("!")
                                       << QStringLiteral("audioconvert") << QStringLiteral("!") << QStringLiteral("vorbisenc")
                                       << QStringLiteral("!") << QStringLiteral("queue") << QStringLiteral("!")
                                       << QStringLiteral("mux.") << QStringLiteral("matroskamux") << QStringLiteral("name=mux"),
                why);
}
}
