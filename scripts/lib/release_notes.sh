#!/usr/bin/env bash
# Prints a release's notes: the signing key's fingerprint, the files with
# their SHA-256, and the version's section of the changelog.
#
#   release_notes.sh VERSION FINGERPRINT DIRECTORY CHANGELOG FILE...
set -euo pipefail

version=$1 fingerprint=$2 directory=$3 changelog=$4
shift 4
name=terraform-provider-zelk

cat <<EOF_NOTES
# $name $version

Linux builds for x86-64 (\`linux_amd64\`) and arm64 (\`linux_arm64\`): each zip
holds one static executable, \`${name}_v$version\`, that needs no libraries.

## Signing key

\`${name}_${version}_SHA256SUMS.sig\` is a detached signature made with the key

    $fingerprint

whose public part is \`${name}_${version}_signing-key.asc\`. Compare this
fingerprint with the one published apart from the release before trusting
that file:

    gpg --show-keys --with-fingerprint ${name}_${version}_signing-key.asc

## Files

| file | SHA-256 |
| --- | --- |
EOF_NOTES
for file in "$@"; do
  printf '| %s | %s |\n' "\`$file\`" "\`$(sha256sum "$directory/$file" | cut -d' ' -f1)\`"
done
if [[ -f $changelog ]]; then
  changes=$(awk -v v="$version" '/^## / { if (found) exit; if ($2 == v) { found = 1; next } } found' "$changelog")
  if [[ -n ${changes//[[:space:]]/} ]]; then
    printf '\n## Changes\n%s\n' "$changes"
  fi
fi
