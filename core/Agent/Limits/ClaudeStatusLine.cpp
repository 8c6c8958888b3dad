/*
 * Ties the app to the shell script that Claude Code runs on each status-line tick. Both sides must
 * reach the same file: the app computes a session's document path here, while the script joins the
 * folder and id it finds in the environment built here. Nothing is cached except the script text,
 * so the paths follow the configuration folder on each call. Preparing makes the folder and puts
 * the script in place, and has to come before a session whose ticks are to be recorded.
 */
#include "Agent/Limits/ClaudeStatusLine.h"

#include "Platform/AtomicFile.h"
#include "ProductIdentity.h"

#include <QFile>

#include <sys/stat.h>

namespace {
// The script uses the id from its environment unchanged as the file name, so the path and the
// environment must both get their spelling here. On a case-sensitive file system a lower-case id
// on one side would name another file.
QString uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}
}

QString ClaudeStatusLine::statusDirectory()
{
    return ProductIdentity::current().configDirPath() + QStringLiteral("/status");
}

QString ClaudeStatusLine::statusFilePath(const QUuid &sessionID)
{
    return statusDirectory() + QLatin1Char('/') + uuidText(sessionID) + QStringLiteral(".json");
}

// The script blanks a user command that contains "quorvane-statusline-relay", which keeps it from
// starting itself without end when the settings name the relay. A new file name here needs the
// same change in that pattern.
QString ClaudeStatusLine::relayPath()
{
    return ProductIdentity::current().configDirPath()
           + QStringLiteral("/quorvane-statusline-relay.sh");
}

// If either variable is empty the script saves nothing, though it still runs the user's own
// command.
QMap<QString, QString> ClaudeStatusLine::launchEnvironment(const QUuid &sessionID)
{
    return {{QStringLiteral("QRVN_SESSION_ID"), uuidText(sessionID)},
            {QStringLiteral("QRVN_STATUS_DIR"), statusDirectory()}};
}

// A tick that comes later writes the document anew, so this belongs after the session's agent has
// stopped.
void ClaudeStatusLine::discard(const QUuid &sessionID)
{
    QFile::remove(statusFilePath(sessionID));
}

// installRelay compares these bytes with the installed file, so an edit of the text reaches users
// at the next prepare. The temporary name starts with a dot and carries the shell's process id:
// ticks running together do not share it, and the watcher skips it. The awk program stands inside
// shell single quotes, so an apostrophe anywhere in it, even in a comment, would end it early.
QByteArray ClaudeStatusLine::relayScript()
{
    // POSIX sh, run by dash or bash alike. jq reads the user's settings where installed;
    // otherwise a small strict JSON reader in awk applies the same rules.
    static const QByteArray script = QByteArrayLiteral(R"RELAY(#!/bin/sh
# quorvane status-line relay. Claude Code runs this on every status-line tick with its
# status JSON on standard input. The JSON is saved as this session's status document
# (QRVN_STATUS_DIR/QRVN_SESSION_ID.json, replaced in one rename) and then handed to the
# status-line command of the user's own Claude Code settings, whose output is shown.
# Every failure is silent and the exit status is always 0.
set -u
payload=$(cat 2>/dev/null)
dir=${QRVN_STATUS_DIR:-}
sid=${QRVN_SESSION_ID:-}
if [ -n "$dir" ] && [ -n "$sid" ] && [ -n "$payload" ]; then
  mkdir -p "$dir" 2>/dev/null
  tmp="$dir/.$sid.$$.tmp"
  if { printf '%s\n' "$payload" >"$tmp"; } 2>/dev/null && mv -f "$tmp" "$dir/$sid.json" 2>/dev/null; then
    :
  else
    rm -f "$tmp" 2>/dev/null
  fi
fi
conf=${CLAUDE_CONFIG_DIR:-}
[ -n "$conf" ] || conf="${HOME:-}/.claude"
settings="$conf/settings.json"
cmd=""
if [ -r "$settings" ]; then
  # A command holding U+0000 cannot reach a shell whole (Claude Code could not run it
  # either), so it chains nothing rather than a shortened command.
  if command -v jq >/dev/null 2>&1; then
    cmd=$(jq -r 'if (.statusLine|type) == "object" and .statusLine.type == "command" and (.statusLine.command|type) == "string" and (.statusLine.command|explode|all(. != 0)) then .statusLine.command else "" end' "$settings" 2>/dev/null) || cmd=""
  else
    # Without jq: a strict JSON reader, byte-wise, with the same rules.
    cmd=$(LC_ALL=C awk '
function fail() { bad = 1; p = n + 1 }
function ws(  c) {
  while (p <= n) { c = substr(s, p, 1); if (c == " " || c == "\t" || c == "\n" || c == "\r") p++; else break }
}
function hex4(  v, i, d) {
  if (p + 3 > n) { fail(); return 0 }
  v = 0
  for (i = 0; i < 4; i++) {
    d = index("0123456789abcdef", tolower(substr(s, p + i, 1)))
    if (d == 0) { fail(); return 0 }
    v = v * 16 + d - 1
  }
  p += 4
  return v
}
function utf8(c) {
  if (c < 128) return sprintf("%c", c)
  if (c < 2048) return sprintf("%c%c", 192 + int(c / 64), 128 + c % 64)
  if (c < 65536) return sprintf("%c%c%c", 224 + int(c / 4096), 128 + int(c / 64) % 64, 128 + c % 64)
  return sprintf("%c%c%c%c", 240 + int(c / 262144), 128 + int(c / 4096) % 64, 128 + int(c / 64) % 64, 128 + c % 64)
}
function str(  out, rest, c, e, u, v) {
  p++
  out = ""
  while (p <= n) {
    rest = substr(s, p)
    if (!match(rest, /["\\]/)) break
    out = out substr(rest, 1, RSTART - 1)
    p += RSTART - 1
    c = substr(s, p, 1)
    if (c == "\"") { p++; return out }
    e = substr(s, p + 1, 1)
    p += 2
    if (e == "n") out = out "\n"
    else if (e == "t") out = out "\t"
    else if (e == "r") out = out "\r"
    else if (e == "b") out = out "\b"
    else if (e == "f") out = out "\f"
    else if (e == "\"" || e == "\\" || e == "/") out = out e
    else if (e == "u") {
      u = hex4()
      if (u >= 55296 && u < 56320 && substr(s, p, 2) == "\\u") {
        p += 2
        v = hex4()
        u = (v >= 56320 && v < 57344) ? 65536 + (u - 55296) * 1024 + (v - 56320) : 65533
      } else if (u >= 55296 && u < 57344) u = 65533
      if (u == 0) nul = 1
      else out = out utf8(u)
    } else { fail(); return "" }
  }
  fail()
  return ""
}
function forget(path,  k) {
  for (k in kind) if (index(k, path SUBSEP) == 1) delete kind[k]
}
function value(path,  c, k, rest) {
  ws()
  if (p > n) { fail(); return }
  c = substr(s, p, 1)
  if (c == "{") {
    forget(path); kind[path] = "object"; p++; ws()
    if (substr(s, p, 1) == "}") { p++; return }
    while (!bad) {
      ws()
      if (substr(s, p, 1) != "\"") { fail(); return }
      k = str(); ws()
      if (substr(s, p, 1) != ":") { fail(); return }
      p++
      value(path SUBSEP k); ws()
      c = substr(s, p, 1); p++
      if (c == "}") return
      if (c != ",") { fail(); return }
    }
    return
  }
  if (c == "[") {
    forget(path); kind[path] = "array"; p++; ws()
    if (substr(s, p, 1) == "]") { p++; return }
    while (!bad) {
      value(path SUBSEP "[]"); ws()
      c = substr(s, p, 1); p++
      if (c == "]") return
      if (c != ",") { fail(); return }
    }
    return
  }
  if (c == "\"") { nul = 0; k = str(); forget(path); kind[path] = "string"; text[path] = k; hasnul[path] = nul; return }
  rest = substr(s, p)
  if (match(rest, /^(true|false|null|-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?)/)) {
    forget(path); kind[path] = "other"; p += RLENGTH; return
  }
  fail()
}
{ s = s $0 "\n" }
END {
  n = length(s); p = 1; bad = 0
  value("")
  ws()
  if (bad || p <= n) exit 0
  sl = SUBSEP "statusLine"
  if (kind[""] == "object" && kind[sl] == "object" && kind[sl SUBSEP "type"] == "string" && text[sl SUBSEP "type"] == "command" && kind[sl SUBSEP "command"] == "string" && !hasnul[sl SUBSEP "command"])
    printf "%s", text[sl SUBSEP "command"]
}' "$settings" 2>/dev/null) || cmd=""
  fi
fi
case "$cmd" in
  *quorvane-statusline-relay*) cmd="" ;;
esac
if [ -n "$cmd" ]; then
  printf '%s\n' "$payload" | sh -c "$cmd" 2>/dev/null
fi
exit 0
)RELAY");
    return script;
}

bool ClaudeStatusLine::prepare()
{
    // The outcome is not looked at here; the return value speaks for the relay alone.
    AtomicFile::makeDirs(statusDirectory(), 0700);
    return installRelay(relayPath());
}

bool ClaudeStatusLine::installRelay(const QString &path)
{
    const QByteArray expected = relayScript();
    struct stat st;
    // lstat does not follow links, so a link at this path fails the regular-file test and goes on
    // to the write. The mask 07777 takes in the set-id and sticky bits, so mode 04700 is not
    // accepted as 0700.
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0700) {
        QFile existing(path);
        if (existing.open(QIODevice::ReadOnly) && existing.readAll() == expected)
            return true;
    }
    return AtomicFile::write(path, expected, 0700);
}
