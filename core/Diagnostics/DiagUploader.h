#pragma once
// The daily upload of the diagnostics log and its state file per process mode. This
// build does not upload yet: the shared uploader's forced send fails with that reason
// and skipping moves nothing. The state file itself is read for real.

#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>
#include <variant>

struct DiagUploadState
{
    std::optional<QDateTime> lastSuccess;
    std::optional<QString> lastError;
    // ISO-8601 dates; none when the file is missing or not a JSON object.
    static std::optional<DiagUploadState> load(const QString &path);
};

class DiagUploader
{
public:
    struct Sent
    {
        std::optional<QString> id;
        qint64 events = 0;
    };
    struct Failed
    {
        QString message;
    };
    enum class Quiet { disabled, notDue, busy, nothingToSend };
    using Outcome = std::variant<Sent, Failed, Quiet>;

    virtual ~DiagUploader();
    // The process-mode word whose state file applies ("app" in the windowed application).
    virtual QString mode() const;
    virtual void skipUnsent();
    // Schedules the daily upload; nothing to schedule in this build.
    virtual void start();
    // Runs one forced upload; the completion runs on the main thread.
    virtual void sendNow(std::function<void(Outcome)> completion);

    // "upload-state-<mode>.json" in the diagnostics folder.
    static QString stateURL(const QString &mode);
    static DiagUploader &shared();
    static void setShared(DiagUploader *replacement);
};
