#pragma once
// Records the application's start and stop and runs the crash scan and daily upload in
// the background. This build has none of them yet: starting logs that once.

#include <QString>
#include <QVariantMap>

class DiagLifecycle
{
public:
    virtual ~DiagLifecycle();
    virtual void start();
    virtual void stop(const QString &reason, const QVariantMap &details = {});

    // The instance in use: a replacement a test set, else the one this build has.
    static DiagLifecycle &shared();
    static void setShared(DiagLifecycle *replacement);
};
