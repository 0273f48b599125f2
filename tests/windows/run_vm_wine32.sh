#!/usr/bin/env bash
# Runs the 32-bit tavrin.exe with the 32-bit stand-in RP1210 driver under wine32, inside the
# VM of tests/vm/run_in_vm.sh: this machine's own kernel cannot run 32-bit programs, the
# guest's Debian kernel can. One byte-exact flash through rp1210:STANDIN
# (run_wine_rp1210.sh's first case) in a 32-bit prefix made in the guest; the prefix's
# first start is most of the time.
# Usage: run_vm_wine32.sh <32-bit Windows build dir>  (needs wine32:i386 on this machine)
# Exit status: the checks', 77 when wine32 or the VM's needs are missing.
set -euo pipefail

[ "$#" -eq 1 ] || { echo "usage: $0 <32-bit Windows build dir>" >&2; exit 2; }
win_build=$(realpath "$1")
repo=$(cd "$(dirname "$0")/../.." && pwd)
if ! dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q "install ok installed"; then
  echo "SKIPPED: wine32:i386 is not installed" >&2
  exit 77
fi

# The guest's working directory: shared read-write. The guest covers one empty folder of the
# host's with a tmpfs of its own: one that holds neither the checkout nor this folder, wherever
# the checkout lies (/tmp included).
work=$win_build/vm-wine32
rm -rf "$work"
mkdir -p "$work"
scratch=
for candidate in /srv /media /mnt /opt; do
  if [ -d "$candidate" ] && [[ "$repo/" != "$candidate/"* && "$work/" != "$candidate/"* ]]; then
    scratch=$candidate
    break
  fi
done
[ -n "$scratch" ] || { echo "no folder for the guest's tmpfs" >&2; exit 2; }
cat >"$work/guest.sh" <<GUEST
set -e
# wineserver keeps its socket under TMPDIR, and 9p has no sockets: TMPDIR is a tmpfs of the
# guest's own over a read-only folder of the host's, which also holds the programs and the driver
# (wine32 maps PE images from the read-write share with zeros for code). The prefix (about
# 600 MB) is too large for the guest's memory: it stays in the shared directory.
mount -t tmpfs tmpfs $scratch
export TMPDIR=$scratch WINEARCH=win32 TAVRIN_RP1210_CASES=flash TAVRIN_WINEPREFIX=$work/prefix \
  TAVRIN_STANDIN_BY_LINK=1
bash $repo/tests/windows/run_wine_rp1210.sh $win_build
GUEST
start=$(date +%s)
status=0
TAVRIN_VM_TIMEOUT=${TAVRIN_VM_TIMEOUT:-900} bash "$repo/tests/vm/run_in_vm.sh" "$work" \
  "$work/guest.sh" || status=$?
echo "32-bit wine in the VM: $(($(date +%s) - start)) s, status $status"
rm -rf "$work"
exit "$status"
