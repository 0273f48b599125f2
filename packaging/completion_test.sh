#!/usr/bin/env bash
# Tries the bash completion for tavrin as bash would call it, against the program built
# here: each case is a command line as typed (COMP_WORDS split at '=' as bash splits it),
# the words the completion must offer and those it must not.
#   completion_test.sh COMPLETION_FILE TAVRIN
set -uo pipefail
completion=$1
program=$(realpath "$2")
library=/usr/share/bash-completion/bash_completion
if [ ! -r "$library" ]; then
  echo "bash-completion is not installed (Debian: bash-completion): skipped"
  exit 77
fi
# shellcheck disable=SC1090
source "$library"
# shellcheck disable=SC1090
source "$completion"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch image.bin image.hex
mkdir logs

failures=0
# check "LINE" "WORDS|AS|BASH|SPLITS|THEM" "must offer" "must not offer"
check() {
  local line=$1 offer=$2 refuse=$3 word
  local -a COMP_WORDS COMPREPLY=()
  IFS='|' read -ra COMP_WORDS <<<"$4"
  [[ $4 == *'|' ]] && COMP_WORDS+=("")
  local COMP_LINE=$line COMP_POINT=${#line} COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _tavrin "$program" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
  local got=" ${COMPREPLY[*]} "
  for word in $offer; do
    [[ $got == *" $word "* ]] && continue
    echo "FAIL '$line': $word not offered (offered:$got)"
    failures=$((failures + 1))
  done
  for word in $refuse; do
    [[ $got != *" $word "* ]] && continue
    echo "FAIL '$line': $word offered (offered:$got)"
    failures=$((failures + 1))
  done
}

#     the line typed               offered                            not offered            COMP_WORDS
check "tavrin --ver"               "--verify --verify-only --version" "--log="               "tavrin|--ver"
check "tavrin --lo"                "--log="                           "--log=FILE"           "tavrin|--lo"
check "tavrin --"                  "--candump= --crop --record= --help --interface=" "-1"    "tavrin|--"
check "tavrin --log=im"            "image.bin image.hex"              "logs/ 125"            "tavrin|--log|=|im"
check "tavrin --candump="          "image.bin logs"                   "--crop"               "tavrin|--candump|=|"
check "tavrin --record=lo"         "logs"                             "image.bin"            "tavrin|--record|=|lo"
check "tavrin --interface="        "sim"                              "image.bin"            "tavrin|--interface|=|"
check "tavrin --format=s"          "srec"                             "hex raw elf"          "tavrin|--format|=|s"
check "tavrin --wait-limit="       ""                                 "image.bin"            "tavrin|--wait-limit|=|"
check "tavrin "                    "125 250 500 1000"                 "image.bin --crop"     "tavrin|"
check "tavrin --fast 250 "         "image.bin image.hex logs"         "125"                  "tavrin|--fast|250|"
check "tavrin --log=x 250 ima"     "image.bin image.hex"              ""                     "tavrin|--log|=|x|250|ima"
check "tavrin 250 image.bin 32 1"  ""                                 "image.bin 125"        "tavrin|250|image.bin|32|1"
check "tavrin 250 image.bin 32 128 " "log"                            "image.bin"            "tavrin|250|image.bin|32|128|"
check "tavrin -- --"               ""                                 "--crop"               "tavrin|--|--"
check "tavrin -- "                 "125"                              "--crop"               "tavrin|--|"
check "tavrin --scan 250 "         ""                                 "image.bin"            "tavrin|--scan|250|"
check "tavrin --read=o.bin 250 "   ""                                 "image.bin"            "tavrin|--read|=|o.bin|250|"
check "tavrin --plan=p.toml 250 "  ""                                 "image.bin"            "tavrin|--plan|=|p.toml|250|"
check "tavrin --plan=p.toml 250 128 " "log"                           "image.bin"            "tavrin|--plan|=|p.toml|250|128|"
check "tavrin --plan=im"           "image.bin image.hex"              "125"                  "tavrin|--plan|=|im"

if [ "$failures" -ne 0 ]; then
  echo "$failures completion checks failed"
  exit 1
fi
echo "bash completion: all cases offered what they should"
