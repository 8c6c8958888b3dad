/*
 * Turns watchdog rule files into lists of rules and back, and supplies the starter rules used when
 * the global file gives none. Reading goes from bytes to JSON to one checked rule per array entry,
 * and a single bad entry rejects the whole document. Writing takes the reverse path and replaces
 * the file through an atomic write. No rules are cached here: WatchdogManager holds the list, and
 * keeps a project file's raw bytes to compare with what the owner approved.
 */
#include "WatchdogStore.h"

#include "Platform/AtomicFile.h"
#include "Platform/RegularFile.h"
#include "ProductIdentity.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {
// A required key must be there with its type; an optional one may be absent or null.
bool hasString(const QJsonObject &o, const char *key)
{
    return o.value(QLatin1String(key)).isString();
}

// An absent key reads as undefined and an explicit null as null; both pass. With isInteger, 45
// passes too, while the string "45" fails and takes the file with it.
bool optionalOk(const QJsonObject &o, const char *key, bool (*typeOk)(const QJsonValue &))
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isUndefined() || v.isNull() || typeOk(v);
}

bool isInteger(const QJsonValue &v)
{
    return v.isDouble() && v.toDouble() == double(qint64(v.toDouble()));
}

bool isString(const QJsonValue &v)
{
    return v.isString();
}

// Wrong types refuse the rule, but unknown trigger or response words do not: they fall back to
// needsAttention and notify. The optional keys are checked even where the chosen kind ignores
// them.
std::optional<Watchdog> rule(const QJsonObject &o, WatchdogScope scope)
{
    if (!hasString(o, "id") || !hasString(o, "name") || !o.value(QLatin1String("isEnabled")).isBool()
        || !hasString(o, "trigger") || !hasString(o, "response") || !optionalOk(o, "periodSeconds", isInteger)
        || !optionalOk(o, "responseText", isString))
        return std::nullopt;
    Watchdog w;
    w.id = QUuid::fromString(o.value(QLatin1String("id")).toString());
    // An id that is not a UUID gets a new one at each read, so it cannot match across two reads;
    // persistToggle then finds the rule by its place and name.
    if (w.id.isNull())
        w.id = QUuid::createUuid();
    w.name = o.value(QLatin1String("name")).toString();
    w.isEnabled = o.value(QLatin1String("isEnabled")).toBool();
    w.scope = scope;
    const QString trigger = o.value(QLatin1String("trigger")).toString();
    if (trigger == QLatin1String("periodic")) {
        const QJsonValue seconds = o.value(QLatin1String("periodSeconds"));
        // Without periodSeconds the period is 30 seconds. Zero and negative values pass here; the
        // manager raises them to 1 when it starts the timer.
        w.trigger = WatchdogTrigger::periodic(isInteger(seconds) ? qint64(seconds.toDouble()) : 30);
    } else if (trigger == QLatin1String("idleAfterWork")) {
        w.trigger = {WatchdogTrigger::Kind::idleAfterWork, 0};
    } else {
        w.trigger = {WatchdogTrigger::Kind::needsAttention, 0};
    }
    const QString response = o.value(QLatin1String("response")).toString();
    const QString text = o.value(QLatin1String("responseText")).toString();
    if (response == QLatin1String("autoAccept"))
        w.response = {WatchdogResponse::Kind::autoAccept, {}};
    else if (response == QLatin1String("sendText"))
        w.response = {WatchdogResponse::Kind::sendText, text};
    else if (response == QLatin1String("runCommand"))
        w.response = {WatchdogResponse::Kind::runCommand, text};
    else
        w.response = {WatchdogResponse::Kind::notify, {}};
    return w;
}

// Only what the rule's kinds use is written, so saving drops unknown keys and a leftover
// responseText on a notify rule. Scope and sessionID are left out as well; the reader stamps scope
// again.
QJsonObject ruleObject(const Watchdog &w)
{
    QJsonObject o{{QStringLiteral("id"), w.id.toString(QUuid::WithoutBraces).toUpper()},
                  {QStringLiteral("name"), w.name},
                  {QStringLiteral("isEnabled"), w.isEnabled}};
    switch (w.trigger.kind) {
    case WatchdogTrigger::Kind::periodic:
        o.insert(QStringLiteral("trigger"), QStringLiteral("periodic"));
        o.insert(QStringLiteral("periodSeconds"), w.trigger.seconds);
        break;
    case WatchdogTrigger::Kind::needsAttention:
        o.insert(QStringLiteral("trigger"), QStringLiteral("needsAttention"));
        break;
    case WatchdogTrigger::Kind::idleAfterWork:
        o.insert(QStringLiteral("trigger"), QStringLiteral("idleAfterWork"));
        break;
    }
    switch (w.response.kind) {
    case WatchdogResponse::Kind::sendText:
        o.insert(QStringLiteral("response"), QStringLiteral("sendText"));
        o.insert(QStringLiteral("responseText"), w.response.text);
        break;
    case WatchdogResponse::Kind::runCommand:
        o.insert(QStringLiteral("response"), QStringLiteral("runCommand"));
        o.insert(QStringLiteral("responseText"), w.response.text);
        break;
    case WatchdogResponse::Kind::notify:
        o.insert(QStringLiteral("response"), QStringLiteral("notify"));
        break;
    case WatchdogResponse::Kind::autoAccept:
        o.insert(QStringLiteral("response"), QStringLiteral("autoAccept"));
        break;
    }
    return o;
}
}

QString WatchdogStore::globalPath()
{
    static const QString path = ProductIdentity::current().configDirPath() + QStringLiteral("/watchdogs.json");
    return path;
}

QString WatchdogStore::projectPath(const QString &projectDir)
{
    return projectDir + QStringLiteral("/.quorvane/watchdogs.json");
}

// An empty array is a valid, empty list, unlike nullopt: the owner may have no rules without the
// defaults coming back.
std::optional<QList<Watchdog>> WatchdogStore::decode(const QByteArray &document, WatchdogScope scope)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(document, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonValue list = doc.object().value(QLatin1String("watchdogs"));
    if (!list.isArray())
        return std::nullopt;
    QList<Watchdog> rules;
    for (const QJsonValue &v : list.toArray()) {
        const std::optional<Watchdog> w = v.isObject() ? rule(v.toObject(), scope) : std::nullopt;
        if (!w)
            return std::nullopt;
        rules.append(*w);
    }
    return rules;
}

// A project's file comes with its repository or a merged branch, which may put a link
// to /dev/zero, a FIFO or a huge sparse file there: reading that would hang the window as
// it opens.
std::optional<QByteArray> WatchdogStore::read(const QString &path)
{
    return RegularFile::readSettings(path).data;
}

std::optional<QList<Watchdog>> WatchdogStore::load(const QString &path, WatchdogScope scope)
{
    const std::optional<QByteArray> content = read(path);
    if (!content)
        return std::nullopt;
    return decode(*content, scope);
}

// persistToggle calls this apart from save() and approves the result as the file's content, so
// equal rules must give identical bytes.
QByteArray WatchdogStore::encode(const QList<Watchdog> &rules)
{
    QJsonArray list;
    for (const Watchdog &w : rules)
        list.append(ruleObject(w));
    // QJsonObject keeps its keys sorted.
    return QJsonDocument(QJsonObject{{QStringLiteral("watchdogs"), list}}).toJson(QJsonDocument::Indented);
}

bool WatchdogStore::save(const QList<Watchdog> &rules, const QString &path)
{
    // The project's settings directory may not exist yet, and the write needs it.
    AtomicFile::makeDirs(QFileInfo(path).path(), 0755);
    // On failure the caller reads errno straight away, so keep the write as the last step.
    return AtomicFile::write(path, encode(rules), 0644);
}

// Ids are new at each call; they become lasting once loadGlobal saves the list. Auto-accept starts
// switched off, so no menu is answered until the owner enables it.
QList<Watchdog> WatchdogStore::defaultGlobalWatchdogs()
{
    Watchdog accept;
    accept.id = QUuid::createUuid();
    accept.name = QStringLiteral("Auto-accept tools");
    accept.isEnabled = false;
    accept.trigger = {WatchdogTrigger::Kind::needsAttention, 0};
    accept.response = {WatchdogResponse::Kind::autoAccept, {}};
    Watchdog finish;
    finish.id = QUuid::createUuid();
    finish.name = QStringLiteral("Notify on finish");
    finish.isEnabled = true;
    finish.trigger = {WatchdogTrigger::Kind::idleAfterWork, 0};
    finish.response = {WatchdogResponse::Kind::notify, {}};
    return {accept, finish};
}
