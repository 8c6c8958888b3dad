#include "QRVNRollbackCLI.h"

#include "ProductIdentity.h"
#include "Updates/QRVNRollbackStore.h"
#include "Updates/WhatsNewFeed.h"

#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

// The rollback command keeps the default process mode, as the windowed application does,
// and records no diagnostics: it matters most when the build no longer starts.
void QRVNRollbackCLI::run(const QStringList &arguments)
{
    QRVNRollbackStore &store = QRVNRollbackStore::shared();
    store.installScript();
    const QString path = store.scriptPath();
    const QByteArray pathBytes = path.toLocal8Bit();

    if (QFileInfo(path).exists() || QFileInfo(path).isSymLink()) {
        // The owner's words go on exactly as typed; no shell sees them.
        std::vector<QByteArray> words;
        words.reserve(size_t(arguments.size()));
        for (const QString &argument : arguments)
            words.push_back(argument.toLocal8Bit());
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(pathBytes.constData()));
        for (QByteArray &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execv(pathBytes.constData(), argv.data());
        const int error = errno;
        std::fprintf(stderr, "error: could not run %s: %s\n", pathBytes.constData(), std::strerror(error));
        std::exit(1);
    }

    const QByteArray releases =
        WhatsNewFeed::releasesPageURL(ProductIdentity::current().channel).toString().toUtf8();
    std::fprintf(stderr,
                 "error: the rollback script is missing.\nExpected it at: %s\nReinstall Quorvane, or fetch a previous "
                 "build from %s\n",
                 pathBytes.constData(), releases.constData());
    std::exit(1);
}
