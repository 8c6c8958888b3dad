#include "Remote/HostWorkspaceMirror.h"

#include "Remote/HostProjectLink.h"

#include <QHash>
#include <QJsonArray>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>

#include <memory>

HostWorkspaceMirror::FileContent HostWorkspaceMirror::decodeFileContent(const QJsonObject &result)
{
    // Data that is not valid Base64 counts as empty rather than as partly decoded.
    const auto decoded = QByteArray::fromBase64Encoding(result.value(QStringLiteral("data")).toString().toLatin1(),
                                                       QByteArray::AbortOnBase64DecodingErrors);
    const QByteArray bytes = decoded ? *decoded : QByteArray();
    FileContent content;
    content.binary = result.value(QStringLiteral("binary")).toBool(false);
    if (!content.binary) {
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = utf8.decode(bytes);
        content.text = utf8.hasError() ? QString::fromLatin1(bytes) : text;
    }
    const QJsonValue size = result.value(QStringLiteral("size"));
    content.size = size.isDouble() ? qint64(size.toDouble()) : bytes.size();
    content.truncated = result.value(QStringLiteral("truncated")).toBool(false);
    return content;
}

void HostWorkspaceMirror::readFile(HostProjectLink *link, const QString &path,
                                   std::function<void(const ReadResult &)> completion)
{
    const HostClient::RequestError offline{HostClient::RequestError::Kind::offline, QString()};
    if (!link || !link->hostPath() || !link->client()) {
        completion({std::nullopt, offline});
        return;
    }
    link->client()->request(QStringLiteral("fs.read"),
                            QJsonObject{{QStringLiteral("project"), *link->hostPath()},
                                        {QStringLiteral("path"), path}},
                            std::nullopt,
                            [completion = std::move(completion)](const HostClient::Reply &reply) {
                                if (reply.error) {
                                    completion({std::nullopt, reply.error});
                                    return;
                                }
                                completion({decodeFileContent(reply.result.value_or(QJsonValue()).toObject()),
                                            std::nullopt});
                            });
}

namespace {
// One pass of host listings: each folder asked for once, the walk run when the last
// answer is in.
struct RowsLoad
{
    QString root;
    QSet<QString> expanded;
    bool hideHidden = true;
    bool hideLibraries = true;
    QPointer<HostClient> client;
    QHash<QString, QList<FileTreeScan::FileTreeRow>> listings;
    int pending = 0;
    bool failed = false;
    std::function<void(const std::optional<QList<FileTreeScan::FileTreeRow>> &)> completion;
};

void listHostFolder(const std::shared_ptr<RowsLoad> &load, const QString &folder)
{
    const QString relative = folder == load->root ? QString() : folder.mid(load->root.size() + 1);
    ++load->pending;
    load->client->request(
        QStringLiteral("fs.list"),
        QJsonObject{{QStringLiteral("project"), load->root},
                    {QStringLiteral("path"), relative},
                    {QStringLiteral("hide_hidden"), load->hideHidden},
                    {QStringLiteral("hide_libraries"), load->hideLibraries}},
        std::nullopt, [load, folder](const HostClient::Reply &reply) {
            --load->pending;
            const QJsonValue entries =
                reply.result ? reply.result->toObject().value(QStringLiteral("entries")) : QJsonValue();
            if (reply.error || !entries.isArray()) {
                load->failed = true;
            } else {
                QList<FileTreeScan::FileTreeRow> rows;
                for (const QJsonValue &value : entries.toArray()) {
                    const QJsonObject entry = value.toObject();
                    const QString name = entry.value(QStringLiteral("name")).toString();
                    // A name that is not one plain component would place a row outside its folder.
                    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".")
                        || name == QLatin1String(".."))
                        continue;
                    const bool isDir = entry.value(QStringLiteral("type")).toString() == QLatin1String("dir");
                    rows.append({name, FileTreeScan::childPath(folder, name), isDir, 0});
                }
                load->listings.insert(folder, rows);
                for (const FileTreeScan::FileTreeRow &row : std::as_const(rows)) {
                    if (row.isDir && load->expanded.contains(row.fullPath) && load->client)
                        listHostFolder(load, row.fullPath);
                }
            }
            if (load->pending > 0)
                return;
            if (load->failed || !load->client) {
                load->completion(std::nullopt);
                return;
            }
            load->completion(FileTreeScan::scanFileTree(load->root, load->expanded, [load](const QString &path) {
                return load->listings.value(path);
            }));
        });
}
}

void HostWorkspaceMirror::loadFileRows(HostProjectLink *link, const QSet<QString> &expanded, bool hideHidden,
                                       bool hideLibraries,
                                       std::function<void(const std::optional<QList<FileTreeScan::FileTreeRow>> &)> completion)
{
    HostClient *client = link ? link->client() : nullptr;
    if (!client || client->state() != HostClient::State::connected || !link->hostPath()) {
        QTimer::singleShot(0, [completion = std::move(completion)] { completion(std::nullopt); });
        return;
    }
    auto load = std::make_shared<RowsLoad>();
    load->root = *link->hostPath();
    load->expanded = expanded;
    load->hideHidden = hideHidden;
    load->hideLibraries = hideLibraries;
    load->client = client;
    load->completion = std::move(completion);
    listHostFolder(load, load->root);
}
