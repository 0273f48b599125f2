#!/usr/bin/env bash
# Runs tavrin.exe under wine against the stand-in RP1210 driver STANDIN.dll, registered as a
# real driver is: RP121032.INI and STANDIN.INI in the Windows folder, the DLL in the system
# folder (System32; SysWOW64 for a 32-bit program in a 64-bit prefix):
#   - --list-interfaces lists the stand-in's device, and exits 0 without PCANBasic.dll;
#   - a byte-exact flash of a 20000-byte image (the stand-in's flash file holds the image),
#     the console text as the Linux build's on its simulated device but for time stamps;
#   - --verify, a device that fails block 3 (status 1), a full transmit queue now and then;
#   - the stand-in refusing its device options: RP1210_GetErrorMsg's text in the framed
#     adapter error (status 5); an implementation RP121032.INI does not list; a malformed
#     rp1210: name (a usage error);
#   - the DLL missing from the system folder, and one in the working directory only: the
#     framed adapter error (status 5), never a DLL from the search path.
# The stand-in checks the calls: raw CAN connect string, filters opened, echo off,
# non-blocking sends and reads.
# Usage: run_wine_rp1210.sh <Windows build dir> [<Linux tavrin binary>]
# Without the Linux binary the console text is not compared (the 32-bit run in the VM).
set -euo pipefail

if [ "$#" -lt 1 ] || [ "$#" -gt 2 ]; then
  echo "usage: $0 <Windows build dir> [<Linux tavrin binary>]" >&2
  exit 2
fi
win_build=$(realpath "$1")
linux_tavrin=${2:+$(realpath "$2")}
standin=$win_build/tests/windows/rp1210/STANDIN.dll
for f in "$win_build/tavrin.exe" "$standin" ${linux_tavrin:+"$linux_tavrin"}; do
  [ -f "$f" ] || { echo "missing: $f" >&2; exit 2; }
done
# TAVRIN_RP1210_CASES=flash runs the byte-exact flash alone (the VM's 32-bit run).
cases=${TAVRIN_RP1210_CASES:-all}

work=$(mktemp -d)
export WINEPREFIX="${TAVRIN_WINEPREFIX:-$work/wineprefix}"
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
unset TAVRIN_CAN_INTERFACE TAVRIN_SIM_OPTIONS TAVRIN_STANDIN_OPTIONS TAVRIN_STANDIN_REPORT \
  TAVRIN_STANDIN_FLASH_OUT TAVRIN_STANDIN_QUEUE_FULL_EVERY
cleanup() {
  wineserver -k >/dev/null 2>&1 || true  # the server of this prefix only
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

# The program's word size, from its PE header: the machine field after the "PE\0\0" whose
# offset the DOS header holds at 0x3C (0x014C i386, 0x8664 x86-64).
pe_offset=$(od -An -t u4 -j 60 -N 4 "$win_build/tavrin.exe" | tr -d ' ')
machine=$(od -An -t x2 -j $((pe_offset + 4)) -N 2 "$win_build/tavrin.exe" | tr -d ' ')
bits=64
[ "$machine" = 014c ] && bits=32
echo "tavrin.exe: $bits-bit"
# Debian's wine wrapper starts the 32-bit loader whenever wine32 is installed (it is, for the
# 32-bit runs in the VM), and this machine's kernel cannot run that: 64-bit programs get the
# 64-bit loader directly.
if [ "$bits" = 64 ] && [ -x /usr/lib/wine/wine64 ]; then
  export WINELOADER=/usr/lib/wine/wine64
  wine() { /usr/lib/wine/wine64 "$@"; }
  winepath() { /usr/lib/wine/wine64 winepath.exe "$@"; }
fi

start=$(date +%s)
mkdir -p "$WINEPREFIX"
wineserver -p
# A prefix given by TAVRIN_WINEPREFIX may be made already.
[ -f "$WINEPREFIX/system.reg" ] || wine wineboot -i >/dev/null 2>&1 || true
echo "wine prefix ready in $(($(date +%s) - start)) s"

# Where this program's Windows looks: a 32-bit exe in a 64-bit prefix sees SysWOW64 as its
# system folder.
windows=$WINEPREFIX/drive_c/windows
system=$windows/system32
if [ "$bits" = 32 ] && [ -d "$windows/syswow64" ]; then
  system=$windows/syswow64
fi
printf '[RP1210Support]\r\nAPIImplementations=STANDIN\r\n' >"$windows/RP121032.INI"
printf '%s\r\n' '[VendorInformation]' 'Name=Tavrin stand-in RP1210 driver' \
  'TimeStampWeight=1000' '' '[DeviceInformation1]' 'DeviceID=1' \
  'DeviceDescription=Simulated bootloader on an in-process bus' '' \
  '[ProtocolInformation1]' 'ProtocolString=CAN' 'ProtocolDescription=Raw CAN' 'Devices=1' \
  >"$windows/STANDIN.INI"
mkdir -p "$work/app" "$work/win" "$work/linux"
if [ -n "${TAVRIN_STANDIN_BY_LINK:-}" ]; then
  # In the VM the prefix lies on the 9p share, from which wine32 maps a PE image wrongly
  # (its code reads as zeros): the system folder gets a link to a copy in the guest's tmpfs.
  cp "$standin" "$work/app/STANDIN.dll"
  ln -sf "$work/app/STANDIN.dll" "$system/STANDIN.dll"
else
  cp "$standin" "$system/STANDIN.dll"
fi
cp "$win_build/tavrin.exe" "$work/app/"

# run_wine <name> <args...>: tavrin.exe under wine; stdout in $work/<name>.win, status in
# $work/<name>.win.rc. No standard input: the pause returns at its end, as in any script.
run_wine() {
  local name=$1
  shift
  local rc=0
  (cd "$work/win" && wine "$work/app/tavrin.exe" "$@" </dev/null >"$work/$name.win" \
    2>"$work/$name.win.err") || rc=$?
  echo "$rc" >"$work/$name.win.rc"
}
status_of() { cat "$work/$1.win.rc"; }
strip_times() { sed -E 's/^[0-9]+\.[0-9]{3}\.[0-9]{3} /<time> /' "$1"; }

rule=$(printf '=%.0s' $(seq 1 89))
framed() {
  printf 'Can not initialize CAN adapter. Please check the defines in the code.\n%s\n%s\n%s\n\nClosing...\n\nPress any key to continue . . .\n' \
    "$rule" "$1" "$rule"
}
expect_framed() {
  local name=$1 text=$2
  if [ "$(status_of "$name")" != 5 ]; then
    fail "$name: exit status $(status_of "$name"), expected 5"
    cat "$work/$name.win"
  elif ! cmp -s <(framed "$text") "$work/$name.win"; then
    fail "$name: unexpected output"
    diff <(framed "$text") "$work/$name.win" || true
  else
    pass "$name (framed adapter error, status 5)"
  fi
}

head -c 20000 /dev/urandom >"$work/win/image.bin"
cp "$work/win/image.bin" "$work/linux/"
flash_out_win=$(winepath -w "$work/win/flash.out" 2>/dev/null)

# flash <name> <expected status> <outcome line> [args...]: a flash through rp1210:STANDIN;
# the device's report must show no departure, and a success leaves the image in its flash.
flash() {
  local name=$1 status=$2 outcome=$3
  shift 3
  rm -f "$work/win/flash.out" "$work/win/$name.report"
  local seconds=$(date +%s)
  TAVRIN_STANDIN_FLASH_OUT="$flash_out_win" TAVRIN_STANDIN_REPORT="$name.report" \
    run_wine "$name" --interface=rp1210:STANDIN "$@" 250 image.bin 32 128
  echo "$name: wine $(($(date +%s) - seconds)) s"
  local report=$work/win/$name.report
  if [ "$(status_of "$name")" != "$status" ]; then
    fail "$name: exit status $(status_of "$name"), expected $status"
    tail -n 40 "$work/$name.win" "$work/$name.win.err"
  elif ! grep -qx "$outcome" "$work/$name.win"; then
    fail "$name: no '$outcome'"
    tail -5 "$work/$name.win"
  elif [ ! -f "$report" ]; then
    fail "$name: the stand-in wrote no report (was the client disconnected?)"
  elif grep -q '^violation:' "$report"; then
    fail "$name: departures from the exchange or the API"
    grep '^violation:' "$report" | head -20
  elif ! grep -qx 'baud: 250' "$report"; then
    fail "$name: connected at $(grep '^baud:' "$report")"
  elif [ "$status" = 0 ] && ! cmp -s "$work/win/image.bin" "$work/win/flash.out"; then
    fail "$name: the stand-in's flash differs from the image"
  else
    pass "$name: status $status, '$outcome'$([ "$status" = 0 ] && echo ', flash equals the image')"
  fi
}

flash flash-20000 0 "Programing succesfully finished"
if [ -n "$linux_tavrin" ]; then
  (cd "$work/linux" && TAVRIN_CAN_INTERFACE=sim "$linux_tavrin" 250 image.bin 32 128 </dev/null \
    >"$work/flash-20000.linux" 2>/dev/null) || true
  if cmp -s <(strip_times "$work/flash-20000.linux") <(strip_times "$work/flash-20000.win"); then
    pass "flash-20000: console text as on Linux"
  else
    fail "flash-20000: console text differs from Linux beyond time stamps"
    diff <(strip_times "$work/flash-20000.linux") <(strip_times "$work/flash-20000.win") |
      head -20 || true
  fi
fi

if [ "$cases" = all ]; then
  flash verify 0 "Programing succesfully finished" --verify
  TAVRIN_STANDIN_OPTIONS="fail-block=3" flash fail-block-3 1 "Programing failed: Invalid response received"
  # --fast against a driver whose queue is full every 7th message: ERR_TX_QUEUE_FULL is the
  # seam's "queue full", and the frame goes again.
  TAVRIN_STANDIN_QUEUE_FULL_EVERY=7 TAVRIN_STANDIN_OPTIONS="packet-gap=0" \
    flash queue-full 0 "Programing succesfully finished" --fast
  if ! grep -Eq '^queue full: [1-9]' "$work/win/queue-full.report"; then
    fail "queue-full: the stand-in never refused a message"
  fi

  run_wine list-interfaces --list-interfaces
  if [ "$(status_of list-interfaces)" != 0 ]; then
    fail "list-interfaces: exit status $(status_of list-interfaces)"
  elif ! grep -Eq '^rp1210:STANDIN:1 +RP1210 Tavrin stand-in RP1210 driver, Simulated bootloader on an in-process bus: lists CAN$' \
         "$work/list-interfaces.win" || ! grep -Eq '^usb1 ' "$work/list-interfaces.win" ||
       ! grep -Eq '^sim ' "$work/list-interfaces.win"; then
    fail "list-interfaces: the stand-in, usb1 or sim missing"
    cat "$work/list-interfaces.win"
  else
    pass "list-interfaces: the stand-in listed, status 0 without PCANBasic.dll"
  fi

  TAVRIN_STANDIN_OPTIONS="no-such-option" run_wine bad-options --interface=rp1210:STANDIN 250 image.bin 32 128
  if [ "$(status_of bad-options)" = 5 ] &&
     [ "$(sed -n 3p "$work/bad-options.win" | cut -c1-47)" = "Stand-in RP1210: TAVRIN_STANDIN_OPTIONS refused" ] &&
     grep -q '(RP1210 error 149)$' "$work/bad-options.win"; then
    pass "bad-options: the driver's RP1210_GetErrorMsg text in the box, status 5"
  else
    fail "bad-options: no framed text from the driver"
    cat "$work/bad-options.win"
  fi

  run_wine not-listed --interface=rp1210:NOSUCH 250 image.bin 32 128
  expect_framed not-listed "RP1210 implementation NOSUCH is not listed in C:\\windows\\RP121032.INI. Install the adapter's RP1210 driver; tavrin --list-interfaces shows the names this machine has."

  run_wine bad-name --interface=rp1210:STANDIN:x 250 image.bin 32 128
  if [ "$(status_of bad-name)" = 255 ] &&
     grep -q '^Invalid option --interface=rp1210:STANDIN:x: expected rp1210:IMPLEMENTATION\[:DEVICEID\]' \
       "$work/bad-name.win.err"; then
    pass "bad-name: refused as a usage error"
  else
    fail "bad-name: status $(status_of bad-name)"
    cat "$work/bad-name.win.err"
  fi

  # The driver missing from the system folder; a copy in the working directory is not it.
  rm "$system/STANDIN.dll"
  cp "$standin" "$work/win/STANDIN.dll"
  run_wine dll-missing --interface=rp1210:STANDIN 250 image.bin 32 128
  expect_framed dll-missing "C:\\windows\\system32\\STANDIN.dll could not be loaded (Windows error 126): Install the adapter's RP1210 driver for $bits-bit programs."
fi

if [ "$failures" -ne 0 ]; then
  echo "wine RP1210 checks: $failures failed"
  exit 1
fi
echo "wine RP1210 checks passed"
