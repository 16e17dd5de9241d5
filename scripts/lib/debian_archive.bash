# Private apt configurations onto the Debian archive this machine's apt uses.
#
# The archive is read from apt's own configuration: the repositories of its
# sources (sources.list, sources.list.d/*.list and deb822 *.sources alike, as
# `apt-get indextargets` reports them) that serve this machine's suite, its
# -updates and its -security suite, component main. Proxy, authentication
# and trusted keys are apt's own too: the private configuration overrides only
# where sources, lists and downloads live, so apt.conf and apt.conf.d still
# apply. ZELK_DEBIAN_MIRROR and ZELK_DEBIAN_SECURITY, set together, name the
# archive and its security archive instead.
#
# Sourced by scripts; the caller defines die() and log().
#
#   archive_init CACHE NAME ARCH|source   sets archive_opts for apt-get/apt-cache
#   archive_update                        refreshes the private index (see below)
#
# The index is refreshed when it is older than ZELK_ARCHIVE_MAX_AGE seconds
# (default 600; 0 always refreshes, as scripts/release does). A failed refresh
# falls back to an index that exists, with a warning, unless the age is 0.

# The suite of this machine (bookworm, ...).
archive_suite() {
  local suite
  # shellcheck disable=SC1091
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [[ -n $suite ]] || die "cannot tell this machine's Debian suite from /etc/os-release"
  echo "$suite"
}

# "URI SUITE" for the suite, its -updates and -security, one a line.
archive_repositories() {
  local suite=$1
  if [[ -n ${ZELK_DEBIAN_MIRROR:-}${ZELK_DEBIAN_SECURITY:-} ]]; then
    [[ -n ${ZELK_DEBIAN_MIRROR:-} && -n ${ZELK_DEBIAN_SECURITY:-} ]] ||
      die "set ZELK_DEBIAN_MIRROR and ZELK_DEBIAN_SECURITY together (or neither: apt's sources are used)"
    printf '%s %s\n' "$ZELK_DEBIAN_MIRROR" "$suite" "$ZELK_DEBIAN_MIRROR" "$suite-updates" \
      "$ZELK_DEBIAN_SECURITY" "$suite-security"
    return
  fi
  local found
  # Release is the suite as the sources name it (bookworm, or stable);
  # Codename, once apt has read the archive's Release file, the codename.
  found=$(apt-get indextargets --format '$(TARGET_OF) $(REPO_URI) $(RELEASE) $(CODENAME) $(COMPONENT)' |
    awk -v s="$suite" '
      ($1 == "deb" || $1 == "deb-src") && $5 == "main" {
        name = ($4 != "$(CODENAME)" && $4 != "") ? $4 : $3
        if (name == s || name == s "-updates" || name == s "-security") print $2, name
      }' | sort -u)
  grep -q " $suite\$" <<<"$found" ||
    die "apt's sources hold no '$suite' repository with component main (apt-get indextargets):" \
        "add one, or set ZELK_DEBIAN_MIRROR and ZELK_DEBIAN_SECURITY"
  grep -q " $suite-security\$" <<<"$found" ||
    die "apt's sources hold no '$suite-security' repository: security updates (the newest OpenSSL" \
        "among them) are published there; add it, or set ZELK_DEBIAN_MIRROR and ZELK_DEBIAN_SECURITY"
  echo "$found"
}

archive_init() {
  local cache=$1 name=$2 arch=$3
  archive_dir=$cache/archive-index/$name
  archive_opts=(
    -o "Dir::Etc::SourceList=$archive_dir/sources.list"
    -o "Dir::Etc::SourceParts=$archive_dir/sources.list.d"
    -o "Dir::State::Lists=$archive_dir/lists"
    -o "Dir::State::Status=$archive_dir/status"
    -o "Dir::Cache=$archive_dir/cache"
    -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
    -o "APT::Sandbox::User=$(id -un)"
  )
  local suite repositories line
  suite=$(archive_suite)
  repositories=$(archive_repositories "$suite")
  mkdir -p "$archive_dir/sources.list.d" "$archive_dir/lists/partial" "$archive_dir/cache/archives/partial"
  [[ -f $archive_dir/status ]] || : >"$archive_dir/status"
  local type=deb options=''
  if [[ $arch == source ]]; then
    type=deb-src
  else
    options=" [arch=$arch]"
    archive_opts+=(-o "APT::Architecture=$arch" -o "APT::Architectures::=$arch")
  fi
  local sources=''
  while read -r line; do sources+="$type$options $line main"$'\n'; done <<<"$repositories"
  # A change of sources makes the index stale at once.
  if [[ $(cat "$archive_dir/sources.list" 2>/dev/null) != "${sources%$'\n'}" ]]; then
    printf '%s' "$sources" >"$archive_dir/sources.list"
    rm -f "$archive_dir/updated"
  fi
}

archive_update() {
  local max_age=${ZELK_ARCHIVE_MAX_AGE:-600} now stamp
  now=$(date +%s)
  stamp=$(cat "$archive_dir/updated" 2>/dev/null || echo 0)
  if ((max_age > 0 && now - stamp < max_age)); then return; fi
  log "refreshing the package index ($(basename "$archive_dir"), from apt's sources)"
  if apt-get "${archive_opts[@]}" -qq update >&2; then
    echo "$now" >"$archive_dir/updated"
  elif ((max_age > 0)) && [[ -f $archive_dir/updated ]]; then
    log "warning: the refresh failed; using the index of $(date -u -d "@$stamp" '+%F %T UTC')"
  else
    die "apt-get update (private $(basename "$archive_dir") index) failed"
  fi
}

# "package=version" for each package named: the archive's newest version (its
# candidate), or nothing after the = when the archive lacks the package.
archive_candidates() {
  apt-cache "${archive_opts[@]}" policy "$@" | awk '
    /^[^ ]/ { if (pkg != "") print pkg "=" cand; pkg = $1; sub(/:.*/, "", pkg); cand = "" }
    /^ *Candidate: / { cand = ($2 == "(none)") ? "" : $2 }
    END { if (pkg != "") print pkg "=" cand }'
}

# The archive's newest version of package $1.
archive_candidate() {
  archive_candidates "$1" | sed -n "s/^$1=//p"
}
