#!/usr/bin/env bash
# Signs one release build for the update feed and prints its <item> for the feed.
#
#   scripts/sign-update.sh --key KEY.pem --version VERSION [--build BUILD] --url URL PAYLOAD
#
# KEY.pem is the Ed25519 private key of the release (openssl genpkey -algorithm ed25519);
# PAYLOAD is the file the feed's address serves (the executable, or it gzipped). What
# the key signs is not the payload alone but a statement naming the version, the build,
# the payload's length and its SHA-256, so a build can never be offered as another
# version than the one it was signed as. The application refuses an item whose feed
# version or build differs from the signed one, or whose signed version is not newer
# than the one it runs.
set -euo pipefail

fail() {
    printf 'sign-update: %s\n' "$*" >&2
    exit 1
}

plain() {
    [[ $1 =~ ^[0-9A-Za-z._-]+$ && $1 != "." && $1 != ".." ]]
}

key="" version="" build="" url="" payload=""
while (($#)); do
    case $1 in
        --key) key=${2:-}; shift 2 || fail "--key needs a file" ;;
        --version) version=${2:-}; shift 2 || fail "--version needs a value" ;;
        --build) build=${2:-}; shift 2 || fail "--build needs a value" ;;
        --url) url=${2:-}; shift 2 || fail "--url needs an address" ;;
        -*) fail "unknown option $1" ;;
        *)
            [[ -z $payload ]] || fail "one payload only"
            payload=$1
            shift
            ;;
    esac
done

[[ -f $key ]] || fail "no private key given (--key)"
[[ -f $payload ]] || fail "no payload file given"
plain "$version" || fail "not a plain version: '$version'"
[[ -z $build ]] || plain "$build" || fail "not a plain build number: '$build'"
[[ $url =~ ^https?:// ]] || fail "the payload's address must be http(s): '$url'"
command -v openssl >/dev/null || fail "openssl is needed"

length=$(stat -c %s -- "$payload")
((length > 0)) || fail "the payload is empty"
digest=$(sha256sum -- "$payload" | cut -d ' ' -f 1)

tmp=$(mktemp -d)
trap 'rm -rf -- "$tmp"' EXIT
# The exact bytes signed; the application reads them back field by field.
printf 'quorvane-update 1\nversion: %s\nbuild: %s\nlength: %s\nsha256: %s\n' \
    "$version" "$build" "$length" "$digest" >"$tmp/manifest"
openssl pkeyutl -sign -inkey "$key" -rawin -in "$tmp/manifest" -out "$tmp/signature" ||
    fail "openssl could not sign with $key"

escape() {
    sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' <<<"$1"
}

printf '  <item>\n'
printf '    <version>%s</version>\n' "$version"
[[ -z $build ]] || printf '    <build>%s</build>\n' "$build"
printf '    <url>%s</url>\n' "$(escape "$url")"
printf '    <length>%s</length>\n' "$length"
printf '    <manifest>%s</manifest>\n' "$(base64 -w 0 <"$tmp/manifest")"
printf '    <signature>%s</signature>\n' "$(base64 -w 0 <"$tmp/signature")"
printf '  </item>\n'
