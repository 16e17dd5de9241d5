#!/usr/bin/env bash
# Prints a release's notes: its date, the signing key's fingerprint and key
# ID, the files with their SHA-256, the libraries each binary carries (from
# the SBOMs among the files) and the version's section of the changelog.
#
#   release_notes.sh VERSION DATE FINGERPRINT DIRECTORY CHANGELOG FILE...
set -euo pipefail

version=$1 date=$2 fingerprint=$3 directory=$4 changelog=$5
shift 5
name=terraform-provider-zelk
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/lib/key_id.bash
source "$here/key_id.bash"

cat <<EOF_NOTES
# $name $version

Released $date.

Linux builds for x86-64 (\`linux_amd64\`) and arm64 (\`linux_arm64\`): each zip
holds one static executable, \`${name}_v$version\`, that needs no libraries.

## Signing key

\`${name}_${version}_SHA256SUMS.sig\` is a detached signature made with the key

    $fingerprint

(\`$(grouped_fingerprint "$fingerprint")\` as \`gpg\` shows it), key ID
\`$(key_id "$fingerprint")\`, which \`terraform init\` prints when it installs
from a registry: \`(self-signed, key ID $(key_id "$fingerprint"))\`. Its public
part is \`${name}_${version}_signing-key.asc\`. Compare this fingerprint with
the one published apart from the release before trusting that file:

    gpg --show-keys --with-fingerprint ${name}_${version}_signing-key.asc

## Files

| file | SHA-256 |
| --- | --- |
EOF_NOTES
sboms=()
for file in "$@"; do
  printf '| %s | %s |\n' "\`$file\`" "\`$(sha256sum "$directory/$file" | cut -d' ' -f1)\`"
  [[ $file == *.cdx.json ]] && sboms+=("$directory/$file")
done
if ((${#sboms[@]} > 0)); then
  cat <<EOF_NOTES

## Libraries

Each binary carries these Debian packages' code, linked statically, at the
same versions on every platform (the suite's newest, security updates
included, when the release was built). The \`.cdx.json\` files (CycloneDX 1.5)
list them per platform with package URLs and licenses, for vulnerability
scanners.

| package | version | license |
| --- | --- | --- |
EOF_NOTES
  python3 - "${sboms[0]}" <<'EOF_PY'
import json
import sys

with open(sys.argv[1], encoding="utf-8") as f:
    bom = json.load(f)
for c in bom["components"]:
    names = []
    for entry in c.get("licenses", []):
        lic = entry.get("license", {})
        names.append(entry.get("expression") or lic.get("id") or lic.get("name", ""))
    print(f"| `{c['name']}` | `{c['version']}` | {', '.join(names)} |")
EOF_PY
fi
if [[ -f $changelog ]]; then
  changes=$(awk -v v="$version" '/^## / { if (found) exit; if ($2 == v) { found = 1; next } } found' "$changelog")
  if [[ -n ${changes//[[:space:]]/} ]]; then
    printf '\n## Changes\n%s\n' "$changes"
  fi
fi
