#!/usr/bin/env bash
# The version scheme of cmake/Version.cmake, run as the build runs it, in
# scratch checkouts: tags, commits after them, changed files, no tag, no git,
# a checkout unpacked inside another repository, and the refusals.
#
#   version_scheme_test.sh CMAKE VERSION_CMAKE
#
# Exit status 77: skipped (no git).
set -euo pipefail
cmake=$1
script=$2
git=$(command -v git) || { echo "skipped: no git"; exit 77; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# No configuration of the machine's or the user's reaches the scratch
# repositories.
export HOME=$tmp GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@example.invalid
export GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@example.invalid
out=$tmp/out
mkdir -p "$out"
failures=0

# version SOURCE [OVERRIDE]: runs the script, prints "SEMVER DEBIAN".
version() {
  "$cmake" -DSOURCE_DIR="$1" -DOUTPUT_DIR="$out" -DPROJECT_VERSION=1.4.2 \
    -DVERSION_OVERRIDE="${2:-}" -DGIT="$git" -P "$script" >"$tmp/log" 2>&1 ||
    { echo "FAILED"; return; }
  # shellcheck disable=SC1091
  (. "$out/version.env" && echo "$ORVANE_VERSION $ORVANE_DEBIAN_VERSION")
}

expect() {  # NAME GOT WANT
  if [ "$2" != "$3" ]; then
    echo "$1: got '$2', want '$3'"
    [ "$2" != FAILED ] || sed 's/^/  /' "$tmp/log"
    failures=$((failures + 1))
  fi
}

expect_refusal() {  # NAME GOT TEXT-IN-THE-ERROR
  if [ "$2" != FAILED ] || ! grep -q -- "$3" "$tmp/log"; then
    echo "$1: got '$2', want a refusal naming '$3'"
    sed 's/^/  /' "$tmp/log"
    failures=$((failures + 1))
  fi
}

# A source tarball: no git at all, and one unpacked inside another
# repository, whose commits are not its own.
mkdir -p "$tmp/tarball" "$tmp/outer/vendor/tarball"
expect "no git" "$(version "$tmp/tarball")" "v1.4.2 1.4.2"
git -C "$tmp/outer" init -q
git -C "$tmp/outer" commit -q --allow-empty -m outer
git -C "$tmp/outer" tag v7.0.0
expect "inside another repository" "$(version "$tmp/outer/vendor/tarball")" "v1.4.2 1.4.2"

repo=$tmp/repo
git -C "$tmp" init -q repo
echo one >"$repo/file"
git -C "$repo" add file
git -C "$repo" commit -q -m one
sha() { git -C "$repo" rev-parse --short=12 HEAD; }

expect "no tag" "$(version "$repo")" "v1.4.2+g$(sha) 1.4.2+g$(sha)"
echo untracked >"$repo/new"
expect "untracked files leave it clean" "$(version "$repo")" "v1.4.2+g$(sha) 1.4.2+g$(sha)"
echo changed >"$repo/file"
expect "no tag, changed" "$(version "$repo")" "v1.4.2+g$(sha).dirty 1.4.2+g$(sha).dirty"
git -C "$repo" checkout -q file

# Tags that are no release versions are not read as one.
git -C "$repo" tag release-3
git -C "$repo" tag v3
git -C "$repo" tag v3.1-beta
expect "no release tag" "$(version "$repo")" "v1.4.2+g$(sha) 1.4.2+g$(sha)"

git -C "$repo" tag v2.0.0
expect "on the tag" "$(version "$repo")" "v2.0.0 2.0.0"
echo changed >"$repo/file"
expect "on the tag, changed" "$(version "$repo")" "v2.0.0+0.g$(sha).dirty 2.0.0+0.g$(sha).dirty"
git -C "$repo" commit -q -am two
git -C "$repo" commit -q --allow-empty -m three
expect "after the tag" "$(version "$repo")" "v2.0.0+2.g$(sha) 2.0.0+2.g$(sha)"

git -C "$repo" tag -a -m rc v2.1.0-rc.1
expect "pre-release" "$(version "$repo")" "v2.1.0-rc.1 2.1.0~rc.1"
git -C "$repo" commit -q --allow-empty -m four
expect "after a pre-release" "$(version "$repo")" "v2.1.0-rc.1+1.g$(sha) 2.1.0~rc.1+1.g$(sha)"

# A release-looking tag that OpenBao would write differently stops the build.
git -C "$repo" tag v2.01.0
expect_refusal "leading zero" "$(version "$repo")" "v2.01.0"
git -C "$repo" tag -d v2.01.0 >/dev/null
git -C "$repo" tag v2.2.0+builtin
expect_refusal "tag with metadata" "$(version "$repo")" "v2.2.0+builtin"
git -C "$repo" tag -d v2.2.0+builtin >/dev/null

expect "given" "$(version "$repo" v9.0.0-beta.2+ci.17)" "v9.0.0-beta.2+ci.17 9.0.0~beta.2+ci.17"
for bad in 9.0.0 v9.0 v9.0.0+builtin v9.0.0+ci.builtin v9.0.0-rc_1; do
  expect_refusal "given $bad" "$(version "$repo" "$bad")" "ORVANE_VERSION \"$bad\""
done

# The source is rewritten only when the version changes: an unchanged text
# keeps its time stamp, so nothing that depends on it is rebuilt.
version "$repo" >/dev/null
grep -q "\"v2.1.0-rc.1+1.g$(sha)\"" "$out/version.cc" ||
  { echo "version.cc does not hold the version:"; cat "$out/version.cc"; failures=$((failures + 1)); }
before=$(stat -c %y "$out/version.cc" "$out/version.env")
sleep 0.05
version "$repo" >/dev/null
expect "unchanged text, same files" "$(stat -c %y "$out/version.cc" "$out/version.env")" "$before"
echo "changed again" >"$repo/file"
version "$repo" >/dev/null
[ "$(stat -c %y "$out/version.cc")" != "$(echo "$before" | head -n 1)" ] ||
  { echo "a changed version left version.cc as it was"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "all version scheme cases passed"
