#!/bin/bash
# Puts a saved Quorvane build back in place of the running one and starts it again.
#
#   quorvane-rollback.sh [--yes] [--to VERSION] [--with-prefs]
#   quorvane-rollback.sh [--yes] --download VERSION
#
# Works from the folder it lies in (the "Rollback" folder of the per-user installation):
# the saved copies are in ./<version>/, the preferences of their time in
# ./prefs-<version>.json, and the installation is the folder above, with its builds in
# versions/<version>/ and the link "current" naming the one that starts.
set -u

here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd -P) || exit 1
data=$(dirname -- "$here")
versions="$data/versions"
current="$data/current"
program=quorvane

say() { printf '%s\n' "$*"; }
fail() { printf 'error: %s\n' "$*" >&2; exit 1; }

usage() {
    cat <<USAGE
Usage: quorvane-rollback.sh [--yes] [--to VERSION] [--with-prefs]
       quorvane-rollback.sh [--yes] --download VERSION

Quits Quorvane, puts a saved build back and starts it again.
  --to VERSION   the saved build to go back to (default: the newest saved one
                 that is not running now)
  --with-prefs   also restore the preferences saved with that build
  --download VERSION
                 fetch a published version from the update feed, check its
                 signature, install it and start it
  --yes          do not ask before quitting Quorvane
Saved builds: $(saved_versions | tr '\n' ' ')
USAGE
}

# A version becomes part of a path only when it is a plain name.
plain_version() {
    [[ $1 =~ ^[0-9A-Za-z._-]+$ && $1 != "." && $1 != ".." ]]
}

# The folder inside ./<version>/ that holds a saved build.
saved_copy() {
    local candidate
    for candidate in "$here/$1"/*/; do
        candidate=${candidate%/}
        if [[ -f "$candidate/$program" && -x "$candidate/$program" ]]; then
            printf '%s\n' "$candidate"
            return 0
        fi
    done
    return 1
}

saved_versions() {
    local folder name
    for folder in "$here"/*/; do
        name=$(basename -- "$folder")
        plain_version "$name" && saved_copy "$name" >/dev/null && printf '%s\n' "$name"
    done | sort -V
}

running_version() {
    local target
    target=$(readlink -- "$current" 2>/dev/null) || return 1
    basename -- "$target"
}

# Process ids of this installation's windowed application: an executable from versions/
# whose first word is no other mode (host mode and the bridges keep running).
# One walk reads every link: a readlink started per process took half a minute on a
# busy machine.
app_pids() {
    local pattern link pid first
    pattern="$(glob_literal "$real_versions")/*/$(glob_literal "$program")"
    while IFS= read -r link; do
        pid=${link#/proc/}
        pid=${pid%/exe}
        first=$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | sed -n 2p)
        case $first in
            mcp-bridge|host|host-stop|host-attach|rollback|--rollback) continue ;;
        esac
        printf '%s\n' "$pid"
    done < <(find /proc -mindepth 2 -maxdepth 2 -path '/proc/[0-9]*/exe' \
        \( -lname "$pattern" -o -lname "$pattern (deleted)" \) 2>/dev/null)
}

# A path as a find pattern that matches only itself.
glob_literal() {
    printf '%s' "$1" | sed 's/[][*?\\]/\\&/g'
}

# The text of one element of a feed item (entities of an address decoded).
feed_tag() {
    sed -n "s#.*<$1>[[:space:]]*\([^<]*[^<[:space:]]\)[[:space:]]*</$1>.*#\1#p" <<<"$2" | head -n 1 |
        sed 's/&amp;/\&/g'
}

# The value of one "key: value" line of a signed statement.
manifest_field() {
    sed -n "s/^$1: //p" -- "$2" | head -n 1
}

# Fetches VERSION from the feed into versions/VERSION. Nothing is unpacked, made
# executable or moved into place before the feed's signed statement for it verifies
# against the key the application left beside this script, names VERSION, and gives the
# download's length and SHA-256; a download that fails any check is deleted. Unlike the
# application's own updates, this may fetch an older version: going back is its purpose.
download_version() {
    local want=$1 key="$here/update-key.pem" feed_file="$here/update-feed.url"
    local feed_url protocols tmp item url length signature manifest size signed_version digest
    [[ -f $key && -f $feed_file ]] || fail "this Quorvane takes no updates (no update key in $here); fetch the version from the releases page"
    command -v curl >/dev/null || fail "curl is needed to download Quorvane $want"
    command -v openssl >/dev/null || fail "openssl is needed to check the download"
    command -v sha256sum >/dev/null || fail "sha256sum is needed to check the download"
    feed_url=$(head -n 1 -- "$feed_file")
    protocols="=https"
    # Only a test run serves the feed from this machine over plain http.
    if [[ ${QRVN_UPDATE_TEST_LOOPBACK:-} == 1 && $feed_url =~ ^http://(127\.0\.0\.1|localhost)[:/] ]]; then
        protocols="=http,https"
    fi
    tmp=$(mktemp -d "$versions/.download.XXXXXX") || fail "could not create a folder in $versions"
    chmod 700 "$tmp"
    # shellcheck disable=SC2064
    trap "rm -rf -- '$tmp'" EXIT
    fetch() { curl -fsS --proto "$protocols" --proto-redir "$protocols" -L --max-redirs 5 --max-time 900 "$@"; }
    say "Reading the update feed…"
    fetch -o "$tmp/feed.xml" -- "$feed_url" || fail "could not read the update feed at $feed_url"
    url="" length="" signature="" manifest=""
    while IFS= read -r item; do
        [[ $(feed_tag version "$item") == "$want" ]] || continue
        url=$(feed_tag url "$item")
        length=$(feed_tag length "$item")
        signature=$(feed_tag signature "$item")
        manifest=$(feed_tag manifest "$item")
        break
    done < <(tr -d '\r\n' <"$tmp/feed.xml" | sed 's#</item>#</item>\n#g')
    [[ -n $url ]] || fail "Quorvane $want is not in the update feed"
    [[ $length =~ ^[0-9]+$ && $length -gt 0 ]] || fail "the feed gives no size for Quorvane $want"
    printf '%s' "$signature" | base64 -d >"$tmp/signature" 2>/dev/null || fail "the feed's signature for Quorvane $want is damaged"
    [[ $(stat -c %s -- "$tmp/signature") == 64 ]] || fail "the feed's signature for Quorvane $want is damaged"
    [[ -n $manifest ]] && printf '%s' "$manifest" | base64 -d >"$tmp/manifest" 2>/dev/null ||
        fail "the feed carries no signed statement for Quorvane $want"
    openssl pkeyutl -verify -pubin -inkey "$key" -rawin -in "$tmp/manifest" -sigfile "$tmp/signature" >/dev/null 2>&1 ||
        fail "the feed's signature for Quorvane $want is not valid; nothing was downloaded"
    [[ $(head -n 1 -- "$tmp/manifest") == "quorvane-update 1" ]] || fail "the feed's signed statement for Quorvane $want is not one this script reads"
    signed_version=$(manifest_field version "$tmp/manifest")
    [[ $signed_version == "$want" ]] ||
        fail "the feed offers Quorvane $want, but the build it points to is signed as $signed_version; nothing was downloaded"
    [[ $(manifest_field length "$tmp/manifest") == "$length" ]] ||
        fail "the feed's size for Quorvane $want is not its signed size; nothing was downloaded"
    digest=$(manifest_field sha256 "$tmp/manifest")
    [[ $digest =~ ^[0-9a-f]{64}$ ]] || fail "the feed's signed statement for Quorvane $want is damaged"
    say "Downloading Quorvane $want…"
    fetch --max-filesize "$length" -o "$tmp/payload" -- "$url" || fail "could not download Quorvane $want"
    size=$(stat -c %s -- "$tmp/payload")
    [[ $size == "$length" ]] || fail "the download has $size bytes where the feed announced $length; it was deleted"
    [[ $(sha256sum -- "$tmp/payload" | cut -d ' ' -f 1) == "$digest" ]] ||
        fail "the download's signature is not valid; it was deleted and nothing was installed"
    mkdir "$tmp/stage" || fail "could not unpack Quorvane $want"
    if [[ $(head -c 2 -- "$tmp/payload" | od -An -tx1 | tr -d ' \n') == 1f8b ]]; then
        gzip -dc -- "$tmp/payload" >"$tmp/stage/$program" || fail "could not unpack Quorvane $want"
    else
        mv -- "$tmp/payload" "$tmp/stage/$program" || fail "could not unpack Quorvane $want"
    fi
    chmod 0755 "$tmp/stage" "$tmp/stage/$program"
    rm -rf -- "${versions:?}/${want:?}"
    mv -T -- "$tmp/stage" "$versions/$want" || fail "could not install Quorvane $want in $versions"
    rm -rf -- "$tmp"
    trap - EXIT
    say "Quorvane $want is installed."
}

yes=0 with_prefs=0 target="" download=""
while (($#)); do
    case $1 in
        --yes|-y) yes=1 ;;
        --with-prefs) with_prefs=1 ;;
        # An empty version (a variable that was never set) is refused: taken as no
        # version at all, it would roll back to whichever build the default picks.
        --to)
            (($# >= 2)) && [[ -n $2 ]] || fail "--to needs a version"
            target=$2
            shift ;;
        --to=*)
            target=${1#--to=}
            [[ -n $target ]] || fail "--to needs a version" ;;
        --download)
            (($# >= 2)) && [[ -n $2 ]] || fail "--download needs a version"
            download=$2
            shift ;;
        --download=*)
            download=${1#--download=}
            [[ -n $download ]] || fail "--download needs a version" ;;
        -h|--help) usage; exit 0 ;;
        *) usage >&2; fail "unknown option: $1" ;;
    esac
    shift
done

if [[ -n $download ]]; then
    [[ -z $target ]] || fail "--download and --to cannot be used together"
    ((!with_prefs)) || fail "no preferences come with a download"
    plain_version "$download" || fail "not a version: $download"
    target=$download
fi
if [[ -n $target ]]; then
    plain_version "$target" || fail "not a version: $target"
fi
[[ -d $versions ]] || fail "no Quorvane installation found at $data"
real_versions=$(cd -- "$versions" && pwd -P)
running=$(running_version || true)

if [[ -n $download && ! -x "$versions/$download/$program" ]]; then
    download_version "$download"
fi

if [[ -z $target ]]; then
    target=$(saved_versions | grep -vxF -- "${running:-}" | tail -n 1)
    [[ -n $target ]] || fail "there is no saved build to roll back to"
fi
plain_version "$target" || fail "not a version: $target"

if [[ ! -x "$versions/$target/$program" ]]; then
    copy=$(saved_copy "$target") || fail "Quorvane $target is neither installed nor saved in $here"
fi
if ((with_prefs)) && [[ ! -f "$here/prefs-$target.json" ]]; then
    fail "no preferences were saved with Quorvane $target"
fi

if ((!yes)); then
    read -r -p "Quit Quorvane and start Quorvane $target instead? [y/N] " answer || answer=""
    [[ $answer == [yY]* ]] || { say "Nothing changed."; exit 0; }
fi

# The saved build goes back under versions/ first, so a failure leaves everything running.
if [[ ! -x "$versions/$target/$program" ]]; then
    say "Restoring Quorvane $target…"
    rm -rf -- "$versions/.restore.$$"
    cp -a --reflink=auto -- "$copy" "$versions/.restore.$$" || fail "could not copy $copy"
    rm -rf -- "${versions:?}/${target:?}"
    mv -T -- "$versions/.restore.$$" "$versions/$target" || fail "could not put the copy in place"
fi

pids=$(app_pids)
if [[ -n $pids ]]; then
    say "Quitting Quorvane…"
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null
    for _ in $(seq 1 150); do
        alive=""
        for pid in $pids; do
            kill -0 "$pid" 2>/dev/null && alive+="$pid "
        done
        [[ -z $alive ]] && break
        sleep 0.1
    done
    [[ -z $alive ]] || fail "Quorvane did not quit within 15 seconds (pid $alive); quit it and run this again"
fi

ln -sfn -- "versions/$target" "$data/.current.$$" || fail "could not create the link"
mv -T -- "$data/.current.$$" "$current" || { rm -f -- "$data/.current.$$"; fail "could not switch $current"; }

if ((with_prefs)); then
    bundle_id=$(sed -n 's/^ *"bundleIdentifier": *"\([A-Za-z0-9.-]*\)".*/\1/p' "$here/manifest.json" 2>/dev/null | head -n 1)
    if [[ -z $bundle_id ]]; then
        say "warning: the manifest names no bundle identifier; preferences left as they are" >&2
    else
        prefs="${HOME:?}/.config/$bundle_id.defaults.json"
        mkdir -p -- "$(dirname -- "$prefs")"
        if ! cp -- "$here/prefs-$target.json" "$prefs.rollback.$$" || ! mv -f -- "$prefs.rollback.$$" "$prefs"; then
            fail "could not restore the preferences"
        fi
        say "Preferences of Quorvane $target restored."
    fi
fi

setsid "$current/$program" </dev/null >/dev/null 2>&1 &
say "Quorvane $target is starting."
exit 0
