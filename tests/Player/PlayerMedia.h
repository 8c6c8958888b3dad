#pragma once
// Short test media made at test time with GStreamer: a few seconds of its test picture as
// Ogg Theora, video only (test machines have no sound device).

#include "TestHome.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include <optional>

namespace PlayerMedia {
// The file, or nothing with the reason in `why`.
inline std::optional<QString> makeClip(const QString &name, int seconds, QString *why)
{
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0"));
    if (tool.isEmpty()) {
        *why = QStringLiteral("gst-launch-1.0 is not installed");
        return std::nullopt;
    }
    const QString path = TestHome::makeDir(QStringLiteral("media-") + name) + QLatin1Char('/') + name + QStringLiteral(".ogv");
    QProcess gst;
    gst.start(tool, {QStringLiteral("-q"), QStringLiteral("videotestsrc"), QStringLiteral("num-buffers=%1").arg(seconds * 10),
                     QStringLiteral("!"), QStringLiteral("video/x-raw,width=160,height=90,framerate=10/1"), QStringLiteral("!"),
                     QStringLiteral("theoraenc"), QStringLiteral("!"), QStringLiteral("oggmux"), QStringLiteral("!"),
                     QStringLiteral("filesink"), QStringLiteral("location=") + path});
    if (!gst.waitForFinished(60000) || gst.exitCode() != 0 || !QFile::exists(path)) {
        *why = QStringLiteral("GStreamer could not make a Theora clip: ") + QString::fromUtf8(gst.readAllStandardError());
        return std::nullopt;
    }
    return path;
}

// A video with a sound track, as Matroska: its muxer names the sound track "Audio".
inline std::optional<QString> makeVideoWithSound(const QString &name, int seconds, QString *why)
{
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0"));
    if (tool.isEmpty()) {
        *why = QStringLiteral("gst-launch-1.0 is not installed");
        return std::nullopt;
    }
    const QString path = TestHome::makeDir(QStringLiteral("media-") + name) + QLatin1Char('/') + name + QStringLiteral(".mkv");
    QProcess gst;
    gst.start(tool, {QStringLiteral("-q"), QStringLiteral("videotestsrc"), QStringLiteral("num-buffers=%1").arg(seconds * 10),
                     QStringLiteral("!"), QStringLiteral("video/x-raw,width=160,height=90,framerate=10/1"), QStringLiteral("!"),
                     QStringLiteral("theoraenc"), QStringLiteral("!"), QStringLiteral("queue"), QStringLiteral("!"),
                     QStringLiteral("mux."), QStringLiteral("audiotestsrc"), QStringLiteral("num-buffers=%1").arg(seconds * 43),
                     QStringLiteral("!"), QStringLiteral("audioconvert"), QStringLiteral("!"), QStringLiteral("vorbisenc"),
                     QStringLiteral("!"), QStringLiteral("queue"), QStringLiteral("!"), QStringLiteral("mux."),
                     QStringLiteral("matroskamux"), QStringLiteral("name=mux"), QStringLiteral("!"), QStringLiteral("filesink"),
                     QStringLiteral("location=") + path});
    if (!gst.waitForFinished(60000) || gst.exitCode() != 0 || !QFile::exists(path)) {
        *why = QStringLiteral("GStreamer could not make a Matroska clip: ") + QString::fromUtf8(gst.readAllStandardError());
        return std::nullopt;
    }
    return path;
}
}
