#!/usr/bin/env bash
# Runs the 64-bit tavrin.exe under wine and holds it against the Linux build:
#   - the command-line refusals and the image-file failures: same output, same exit status;
#   - no PCANBasic.dll beside the program (one in the working directory does not count):
#     the framed adapter error saying what to do;
#   - a PCANBasic.dll without one of the six operations, and the stand-in refusing its
#     device options: the framed error with the library's or the stand-in's text;
#   - a clean flash of a small image beside the stand-in PCANBasic.dll, on the console and
#     with the "log" argument: "Programing succesfully finished", the same console text as
#     the Linux build on its built-in simulated device but for the time stamps, the same
#     log file but for time stamps and the line ends of a text-mode file, and the device's
#     flash equal to the image;
#   - a flash with seed and key that the device fails: the same outcome and text as Linux;
#   - in every flash the stand-in checks the library's calls: channel 0x51 (or the handle of
#     the --interface channel), the bit rate's BTR0/BTR1 code and three zeros, release with 0,
#     English texts, and the channel call once before the last packet of each block.
# Usage: run_wine_checks.sh <Windows build dir> <Linux tavrin binary>
set -euo pipefail

if [ "$#" -ne 2 ]; then
  echo "usage: $0 <Windows build dir> <Linux tavrin binary>" >&2
  exit 2
fi
win_build=$(realpath "$1")
linux_tavrin=$(realpath "$2")
for f in "$win_build/tavrin.exe" "$win_build/tests/windows/standin/PCANBasic.dll" \
         "$win_build/tests/windows/no-read/PCANBasic.dll" "$linux_tavrin"; do
  [ -f "$f" ] || { echo "missing: $f" >&2; exit 2; }
done

work=$(mktemp -d)
export WINEPREFIX="$work/wineprefix"
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY  # a console program: wine must not look for a window system
unset TAVRIN_CAN_INTERFACE TAVRIN_SIM_OPTIONS TAVRIN_STANDIN_REPORT  # each run sets its own
cleanup() {
  wineserver -k >/dev/null 2>&1 || true  # the server of this throwaway prefix only
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

# One program directory per DLL situation; runs happen in separate working directories,
# so the library is found only next to the program, as on a user's machine.
mkdir -p "$work/app-none" "$work/app-standin" "$work/app-no-read" "$work/win" "$work/linux"
for app in app-none app-standin app-no-read; do
  cp "$win_build/tavrin.exe" "$work/$app/"
done
cp "$win_build/tests/windows/standin/PCANBasic.dll" "$work/app-standin/"
cp "$win_build/tests/windows/no-read/PCANBasic.dll" "$work/app-no-read/"

bits=64
# Debian's wine wrapper starts the 32-bit loader whenever wine32 is installed (it is, for the
# 32-bit runs in the VM), and this machine's kernel cannot run that: 64-bit programs get the
# 64-bit loader directly.
if [ "$bits" = 64 ] && [ -x /usr/lib/wine/wine64 ]; then
  export WINELOADER=/usr/lib/wine/wine64
  wine() { /usr/lib/wine/wine64 "$@"; }
  winepath() { /usr/lib/wine/wine64 winepath.exe "$@"; }
fi

start=$(date +%s)
# One server for all runs instead of one per run, a second less for each; killed on exit.
mkdir -p "$WINEPREFIX"
wineserver -p
wine wineboot -i >/dev/null 2>&1 || true
echo "wine prefix ready in $(($(date +%s) - start)) s"

# run_linux <name> <args...>: the Linux build on its simulated device; stdout in
# $work/<name>.linux, exit status in $work/<name>.linux.rc. No standard input: the pause
# returns at its end, as in any script.
run_linux() {
  local name=$1
  shift
  local rc=0
  (cd "$work/linux" && TAVRIN_CAN_INTERFACE=sim "$linux_tavrin" "$@" </dev/null \
    >"$work/$name.linux" 2>"$work/$name.linux.err") || rc=$?
  echo "$rc" >"$work/$name.linux.rc"
}

# run_wine <name> <app dir> <args...>: tavrin.exe from that program directory, under wine.
# TAVRIN_CAN_INTERFACE is dropped: the Windows build must go through PCANBasic.dll.
run_wine() {
  local name=$1 app=$2
  shift 2
  local rc=0
  (cd "$work/win" && unset TAVRIN_CAN_INTERFACE && wine "$work/$app/tavrin.exe" "$@" </dev/null \
    >"$work/$name.win" 2>"$work/$name.win.err") || rc=$?
  echo "$rc" >"$work/$name.win.rc"
}

# Time stamps are the only part of a frame log line that may differ between two runs.
strip_times() { sed -E 's/^[0-9]+\.[0-9]{3}\.[0-9]{3} /<time> /' "$1"; }

same_as_linux() {
  local name=$1
  shift
  run_linux "$name" "$@"
  run_wine "$name" app-none "$@"
  if ! cmp -s "$work/$name.linux" "$work/$name.win"; then
    fail "$name: output differs from Linux"
    diff <(od -c "$work/$name.linux") <(od -c "$work/$name.win") | head -20 || true
  elif [ "$(cat "$work/$name.linux.rc")" != "$(cat "$work/$name.win.rc")" ]; then
    fail "$name: exit status $(cat "$work/$name.win.rc"), Linux $(cat "$work/$name.linux.rc")"
  else
    pass "$name (exit status $(cat "$work/$name.win.rc"))"
  fi
}

# --- command line and image files: nothing reaches the adapter -------------------------
head -c 2000 /dev/urandom >"$work/win/image.bin"
head -c 1000 /dev/urandom >"$work/win/small.bin"
cp "$work/win/image.bin" "$work/win/small.bin" "$work/linux/"
long_path=$(printf 'p%.0s' $(seq 1 1000))

same_as_linux no-arguments
same_as_linux three-arguments 250 image.bin 32
same_as_linux bit-rate-1M 1M image.bin 32 128
same_as_linux bit-rate-blank-999 " 999" image.bin 32 128
same_as_linux bit-rate-before-address 100 image.bin 0 0
same_as_linux bit-rate-percent "%s%n%x" image.bin 32 128
same_as_linux target-0 250 image.bin 0 128
same_as_linux target-256 250 image.bin 256 128
same_as_linux target-hex 250 image.bin 0x20 128
same_as_linux tool-minus-1 250 image.bin 32 -1
same_as_linux path-1000-bytes 250 "$long_path" 32 128
same_as_linux address-before-path 250 "$long_path" 300 128
same_as_linux missing-image 250 no-such-image.bin 32 128
same_as_linux small-image 500 small.bin 32 128

# --- adapter library problems: the framed error box --------------------------------------
rule=$(printf '=%.0s' $(seq 1 89))
framed() {
  printf 'Can not initialize CAN adapter. Please check the defines in the code.\n%s\n%s\n%s\n\nClosing...\n\nPress any key to continue . . .\n' \
    "$rule" "$1" "$rule"
}
expect_framed() {
  local name=$1 text=$2
  # 5: the adapter could not be opened.
  if [ "$(cat "$work/$name.win.rc")" != 5 ]; then
    fail "$name: exit status $(cat "$work/$name.win.rc"), expected 5"
  elif ! cmp -s <(framed "$text") "$work/$name.win"; then
    fail "$name: unexpected output"
    diff <(framed "$text") "$work/$name.win" || true
  else
    pass "$name"
  fi
}

run_wine no-dll app-none 250 image.bin 32 128
expect_framed no-dll "PCANBasic.dll could not be loaded (Windows error 126). Install the CAN adapter's driver, or put the 64-bit PCANBasic.dll next to tavrin.exe."

# A PCANBasic.dll in the working directory is not the adapter's: it is never loaded.
cp "$win_build/tests/windows/standin/PCANBasic.dll" "$work/win/"
run_wine dll-in-working-dir app-none 250 image.bin 32 128
rm "$work/win/PCANBasic.dll"
expect_framed dll-in-working-dir "PCANBasic.dll could not be loaded (Windows error 126). Install the CAN adapter's driver, or put the 64-bit PCANBasic.dll next to tavrin.exe."

run_wine dll-without-read app-no-read 250 image.bin 32 128
expect_framed dll-without-read "PCANBasic.dll lacks the function with ordinal 5 and cannot be used. Install the CAN adapter's current driver, or put its PCANBasic.dll next to tavrin.exe. Loaded: $(winepath -w "$work/app-no-read/PCANBasic.dll" 2>/dev/null)"

TAVRIN_SIM_OPTIONS="no-such-option" run_wine bad-device-options app-standin 250 image.bin 32 128
if grep -q "^Stand-in PCANBasic.dll: TAVRIN_SIM_OPTIONS refused: ." "$work/bad-device-options.win" &&
   [ "$(sed -n 2p "$work/bad-device-options.win")" = "$rule" ]; then
  pass "bad-device-options (the library's own error text in the box)"
else
  fail "bad-device-options: no framed text from the library"
  cat "$work/bad-device-options.win"
fi

# --- a clean flash beside the stand-in ----------------------------------------------------
image_size=4099  # not a multiple of four: the tool pads it to 4100 with 0xFF
padded_size=$(( (image_size + 3) & ~3 ))
head -c "$image_size" /dev/urandom >"$work/win/flash.bin"
cp "$work/win/flash.bin" "$work/linux/"

# check_device <name> [channel] [bit-rate code]: what the stand-in's device saw in that run,
# and how the library was called (by default usb1 at 250 kbit/s): one channel call per block.
check_device() {
  local name=$1 channel=${2:-0x0051} code=${3:-0x011C} report="$work/win/$1.report"
  local blocks=$(( (padded_size + 1023) / 1024 ))
  if [ ! -f "$report" ]; then
    fail "$name: the stand-in wrote no report (was PCANBasic.dll released?)"
    return
  fi
  if grep -q '^violation:' "$report"; then
    fail "$name: the device saw departures from the exchange"
    grep '^violation:' "$report" | head -20
  elif ! grep -qx 'started: yes' "$report"; then
    fail "$name: the device did not start the application"
  elif ! grep -qx "channel: $channel" "$report" || ! grep -qx "bit-rate code: $code" "$report"; then
    fail "$name: $(grep -E '^(channel|bit-rate code):' "$report" | tr '\n' ' '), expected $channel, $code"
  elif ! grep -qx "channel calls: $blocks" "$report"; then
    fail "$name: $(grep 'channel calls' "$report"), expected one per block ($blocks)"
  elif ! grep -qx "bytes written: $padded_size" "$report"; then
    fail "$name: $(grep 'bytes written' "$report"), expected $padded_size"
  elif ! cmp -s <(cat "$work/win/flash.bin"; printf '\377%.0s' $(seq 1 $((padded_size - image_size)))) \
                "$report.flash"; then
    fail "$name: the device's flash differs from the image"
  else
    pass "$name: device flash equals the image, no departures"
  fi
}

# flash_run <name> <device options> <expected outcome line> [log]: the same flash on both
# builds; the outcome line under wine, the console text (and the log file) as on Linux.
flash_run() {
  local name=$1 options=$2 outcome=$3 mode=${4:-console}
  local extra=() flags=() standin_env=()
  [ "$mode" = log ] && extra=(log)
  # --fast against a stand-in whose queue is full every 7th write: the back-pressure path
  # of the Windows build, which has no receive or room event and looks every millisecond.
  [ "$mode" = fast ] && flags=(--fast) && standin_env=(TAVRIN_STANDIN_QUEUE_FULL_EVERY=7)
  local start linux_seconds wine_seconds
  rm -f "$work/linux/boot_log.txt" "$work/win/boot_log.txt"
  start=$(date +%s)
  TAVRIN_SIM_OPTIONS="$options" run_linux "$name" "${flags[@]}" 250 flash.bin 32 128 "${extra[@]}"
  linux_seconds=$(($(date +%s) - start))
  start=$(date +%s)
  (
    [ "${#standin_env[@]}" -eq 0 ] || export "${standin_env[@]}"
    TAVRIN_SIM_OPTIONS="$options" TAVRIN_STANDIN_REPORT="$name.report" \
      run_wine "$name" app-standin "${flags[@]}" 250 flash.bin 32 128 "${extra[@]}"
  )
  wine_seconds=$(($(date +%s) - start))
  echo "$name: Linux ${linux_seconds} s, wine ${wine_seconds} s"

  if ! grep -qx "$outcome" "$work/$name.win"; then
    fail "$name: no '$outcome' under wine"
    tail -5 "$work/$name.win"
  elif [ "$(cat "$work/$name.win.rc")" != "$(cat "$work/$name.linux.rc")" ]; then
    fail "$name: exit status $(cat "$work/$name.win.rc"), Linux $(cat "$work/$name.linux.rc")"
  elif ! cmp -s <(strip_times "$work/$name.linux") <(strip_times "$work/$name.win"); then
    fail "$name: console text differs from Linux beyond time stamps"
    diff <(strip_times "$work/$name.linux") <(strip_times "$work/$name.win") | head -20 || true
  else
    pass "$name: '$outcome', console text as on Linux"
  fi
  if [ "$mode" = log ]; then
    # boot_log.txt is a text-mode file: CR LF line ends on Windows, LF on Linux.
    if ! grep -q $'\r$' "$work/win/boot_log.txt"; then
      fail "$name: boot_log.txt is not a Windows text file"
    elif ! cmp -s <(strip_times "$work/linux/boot_log.txt") \
                  <(tr -d '\r' <"$work/win/boot_log.txt" | strip_times /dev/stdin); then
      fail "$name: boot_log.txt differs from Linux beyond time stamps and line ends"
      diff <(strip_times "$work/linux/boot_log.txt") \
           <(tr -d '\r' <"$work/win/boot_log.txt" | strip_times /dev/stdin) | head -20 || true
    else
      pass "$name: boot_log.txt as on Linux"
    fi
  fi
}

flash_run flash-console "" "Programing succesfully finished"
check_device flash-console
flash_run flash-log "" "Programing succesfully finished" log
check_device flash-log
# Seed and key on every opening request, and a device that fails the second block: the
# key computation and the failure path of the Windows build, still the Linux text.
flash_run seed-key-block-failed "seed-on=boot,erase,start fail-block=2" \
  "Programing failed: Invalid response received"
flash_run flash-fast "packet-gap=0" "Programing succesfully finished" fast
check_device flash-fast
if ! grep -Eq '^queue full: [1-9]' "$work/win/flash-fast.report"; then
  fail "flash-fast: the stand-in never reported a full queue"
fi

# --interface names the PCAN-USB channel (any case), and the library gets its own handle
# for it and the BTR0/BTR1 code of the bit rate.
TAVRIN_STANDIN_REPORT="usb10-500k.report" \
  run_wine usb10-500k app-standin --interface=USB10 500 flash.bin 32 128
if ! grep -qx "Programing succesfully finished" "$work/usb10-500k.win"; then
  fail "usb10-500k: no 'Programing succesfully finished' under wine"
  tail -5 "$work/usb10-500k.win"
else
  pass "usb10-500k: 'Programing succesfully finished'"
fi
check_device usb10-500k 0x050A 0x001C

if [ "$failures" -ne 0 ]; then
  echo "wine checks: $failures failed"
  exit 1
fi
echo "wine checks passed"
