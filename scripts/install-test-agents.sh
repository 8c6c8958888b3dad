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

# The official MCP client library, for the bridge's conformance test: a folder of its own
# beside the tools, so that adding it never reinstalls them. Its absence only makes that
# test skip.
MCP_SDK_VERSION=1.32.2
sdk_dir="$cache_root/mcp-sdk-$MCP_SDK_VERSION"
install_sdk() {
  [[ -f "$sdk_dir/node_modules/@modelcontextprotocol/sdk/package.json" ]] && return 0
  command -v npm >/dev/null 2>&1 || return 0
  local sdk_staging
  mkdir -p "$cache_root"
  sdk_staging=$(mktemp -d "$cache_root/.sdk-XXXXXX")
  if npm install --prefix "$sdk_staging" --no-audit --no-fund --no-save --loglevel=error \
       "@modelcontextprotocol/sdk@$MCP_SDK_VERSION" >&2; then
    rm -rf "$sdk_dir"
    mv "$sdk_staging" "$sdk_dir"
  else
    echo "install-test-agents: @modelcontextprotocol/sdk did not install; the MCP client test will skip" >&2
    rm -rf "$sdk_staging"
  fi
}

if [[ -x "$bin/claude" && -x "$bin/codex" ]] && answers; then
  install_sdk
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
install_sdk
echo "$bin"
