#include "Diagnostics/DiagUploader.h"

#include "Diagnostics/Diag.h"
#include "Diagnostics/DiagStore.h"
#include "Platform/MainQueue.h"
#include "Platform/NotInThisBuild.h"
#include "Platform/ReplaceableShared.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

std::optional<DiagUploadState> DiagUploadState::load(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    if (!doc.isObject())
        return std::nullopt;
    DiagUploadState state;
    const QJsonObject object = doc.object();
    const QDateTime success = QDateTime::fromString(object.value(QStringLiteral("lastSuccess")).toString(), Qt::ISODate);
    if (success.isValid())
        state.lastSuccess = success;
    if (const QJsonValue error = object.value(QStringLiteral("lastError")); error.isString())
        state.lastError = error.toString();
    return state;
}

DiagUploader::~DiagUploader() = default;

QString DiagUploader::mode() const
{
    return QStringLiteral("app");
}

void DiagUploader::skipUnsent() {}

void DiagUploader::start() {}

void DiagUploader::sendNow(std::function<void(Outcome)> completion)
{
    NotInThisBuild::logOnce(QStringLiteral("DiagUploader"));
    MainQueue::async([completion = std::move(completion)] {
        if (completion)
            completion(Failed{QStringLiteral("DiagUploader is not available in this build")});
    });
}

QString DiagUploader::stateURL(const QString &mode)
{
    return Diag::store().directory() + QStringLiteral("/upload-state-") + mode + QStringLiteral(".json");
}

DiagUploader &DiagUploader::shared()
{
    return ReplaceableShared<DiagUploader>::get();
}

void DiagUploader::setShared(DiagUploader *replacement)
{
    ReplaceableShared<DiagUploader>::set(replacement);
}
