# The forms of an OpenPGP key's name that people and tools compare.
#
#   grouped_fingerprint FPR   40 hex digits as gpg prints them: ten groups of
#                             four, two spaces in the middle
#   key_id FPR                its last 16 hex digits, as `terraform init`
#                             prints them: "(self-signed, key ID …)"

grouped_fingerprint() {
  local f=${1^^} out='' i
  for ((i = 0; i < 40; i += 4)); do
    out+=${f:i:4}
    if ((i == 16)); then out+='  '; elif ((i < 36)); then out+=' '; fi
  done
  echo "$out"
}

key_id() {
  local f=${1^^}
  echo "${f: -16}"
}
