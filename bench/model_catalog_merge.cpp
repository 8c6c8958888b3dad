// Model catalog merge rate: merges an agent's lists when the manifest and a local source
// each name many models (the shape a service or a tool could send), and times one merge,
// which every picker, label and switch of the application does on each query.

#include "Agent/Catalog/ModelCatalogMerge.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

namespace {
AgentModelList listOf(int count, const QString &prefix, int step)
{
    AgentModelList list;
    for (int i = 0; i < count; ++i) {
        ModelCatalogEntry entry;
        entry.id = prefix + QString::number((i * step) % count);
        list.models.append(entry);
    }
    return list;
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    for (int count : {100, 1000, 5000, 20000}) {
        ModelCatalogMerge::Input input;
        input.manifest = listOf(count, QStringLiteral("model-"), 1);
        input.authoritative.append(listOf(count, QStringLiteral("MODEL-"), 7));
        input.fallback = listOf(3, QStringLiteral("fallback-"), 1);
        QElapsedTimer clock;
        clock.start();
        const AgentModelList merged = ModelCatalogMerge::merge(input);
        std::printf("%6d models: %8.1f ms per merge (%lld merged)\n", count,
                    clock.nsecsElapsed() / 1e6, qlonglong(merged.models.size()));
    }
    return 0;
}
