# Sourced by scripts/release and scripts/install.
#
# is_semver VERSION: true when VERSION is a semantic version (semver 2.0.0)
# without build metadata: MAJOR.MINOR.PATCH, numbers without leading zeros,
# and an optional pre-release of dot-separated identifiers, each non-empty,
# of [0-9A-Za-z-], numeric ones without leading zeros. Such a version is
# safe as a file and directory name: no "..", no "/", nothing a shell or a
# pattern treats specially.
is_semver() {
  local number='(0|[1-9][0-9]*)'
  local identifier='(0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)'
  [[ $1 =~ ^$number\.$number\.$number(-$identifier(\.$identifier)*)?$ ]]
}
