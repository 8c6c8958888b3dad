#!/usr/bin/env bash
# Installs the real Claude Code and Codex command-line tools, at pinned versions, into a
# per-user cache folder keyed by those versions, and prints the folder that holds their
# executables. A second run finds them there and installs nothing. Tests that drive the
# real tools read that folder from QRVN_TEST_AGENTS_BIN.
# On failure it prints the reason on stderr and exits non-zero; callers treat that as
# "the tools are not available here" rather than as a failed build.
set -euo pipefail

CLAUDE_VERSION=2.1.346
CODEX_VERSION=0.171.0

cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/quorvane-test-agents"
dir="$cache_root/$CLAUDE_VERSION-$CODEX_VERSION"
bin="$dir/node_modules/.bin"

answers() {
  # Both tools print their version offline; a throwaway HOME keeps them from writing
  # into the user's.
  local home
  home=$(mktemp -d)
  HOME="$home" "$bin/claude" --version >/dev/null 2>&1 </dev/null &&
    HOME="$home" "$bin/codex" --version >/dev/null 2>&1 </dev/null
  local ok=$?
  rm -rf "$home"
  return $ok
}

if [[ -x "$bin/claude" && -x "$bin/codex" ]] && answers; then
  echo "$bin"
  exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
  echo "install-test-agents: npm is not installed; tests that need the real agent tools will skip" >&2
  exit 1
fi

# Install into a fresh folder beside the final one and move it in place only when both
# tools answer, so an interrupted install never leaves a half folder that looks reusable.
mkdir -p "$cache_root"
staging=$(mktemp -d "$cache_root/.install-XXXXXX")
trap 'rm -rf "$staging"' EXIT
echo "install-test-agents: installing @anthropic-ai/claude-code@$CLAUDE_VERSION and @openai/codex@$CODEX_VERSION" >&2
if ! npm install --prefix "$staging" --no-audit --no-fund --no-save --loglevel=error \
     "@anthropic-ai/claude-code@$CLAUDE_VERSION" "@openai/codex@$CODEX_VERSION" >&2; then
  echo "install-test-agents: npm install failed; tests that need the real agent tools will skip" >&2
  exit 1
fi
rm -rf "$dir"
mv "$staging" "$dir"
trap - EXIT
if ! answers; then
  echo "install-test-agents: the installed tools do not answer --version; tests that need them will skip" >&2
  exit 1
fi
echo "$bin"
