#pragma once
// The pure rules of restarting a live crown through a handoff brief: which session may
// be restarted and why not, what a brief must hold, and the texts typed into the old and
// the new crown. Shared by the window and host mode; reads no file.

#include "SessionRole.h"
#include "SessionState.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>
#include <variant>

namespace RestartCrown {

struct Plan
{
    QUuid crownID;
    QString name;
    std::optional<QString> worktreePath;
    QString agentID;
    qint64 tabIndex = 0;
    std::optional<QString> transcriptPath;
    QString handoffPath;
    bool operator==(const Plan &) const = default;
};

struct CrownCandidate
{
    QUuid id;
    QString name;
    std::optional<QString> worktreePath;
    QString agentID;
    SessionRole role = SessionRole::plain;
    bool isExited = false;
    std::optional<QString> transcriptPath;
    bool operator==(const CrownCandidate &) const = default;
};

enum class Blocker { noCrown, dutyOnly, crownExited, noProjectDir, alreadyRunning };

// ready(Plan) or blocked(Blocker).
using Readiness = std::variant<Plan, Blocker>;

struct BriefIssue
{
    enum class Kind { tooLong, missingSections, missing, empty };
    Kind kind = Kind::missing;
    qint64 lines = 0;             // tooLong
    QStringList missingTitles;    // missingSections, in the order of the required sections
    bool operator==(const BriefIssue &) const = default;

    static BriefIssue tooLong(qint64 lines) { return {Kind::tooLong, lines, {}}; }
    static BriefIssue missingSections(const QStringList &titles) { return {Kind::missingSections, 0, titles}; }
    static BriefIssue missingBrief() { return {Kind::missing, 0, {}}; }
    static BriefIssue emptyBrief() { return {Kind::empty, 0, {}}; }
};

struct Section
{
    QString title;
    QStringList markers; // lower-case
    bool operator==(const Section &) const = default;
};

struct InheritedWorker
{
    QString name;
    QString sessionID; // upper-case UUID text
    bool operator==(const InheritedWorker &) const = default;
};

const QList<Section> &requiredSections();
constexpr qint64 briefLineLimit = 80;

Readiness readiness(const QList<CrownCandidate> &candidates, const std::optional<QString> &projectDir,
                    bool restartInProgress);
QString blockerText(Blocker blocker);
bool isBusy(SessionState state);
std::optional<QString> recapTranscript(const QString &agentID, const std::optional<QString> &transcriptPath);
QString wrapUpPrompt(const std::optional<QString> &recapMarkdown, const QString &handoffPath);
QList<BriefIssue> issues(const std::optional<QString> &brief);
QString briefSummary(const std::optional<QString> &brief);
QString startupPrompt(const std::optional<QString> &brief, const QList<InheritedWorker> &liveWorkers,
                      bool hasDutyWatcher);

// "- name (session_id: ID)" lines joined by line feeds; the cold restore lists workers alike.
QString workerLines(const QList<InheritedWorker> &workers);
}
