#!/usr/bin/env bash
# Windows: cross-builds tavrin.exe for 64-bit and 32-bit x86 with MinGW (warnings as errors;
# the 32-bit build is where the adapter library's __stdcall calls differ), then runs the
# 64-bit one under wine beside the stand-in PCANBasic.dll and holds it against the Linux
# build (tests/windows/run_wine_checks.sh), and beside the stand-in RP1210 driver
# (tests/windows/run_wine_rp1210.sh); the 32-bit one flashes once with the 32-bit stand-in
# driver under wine32 inside the VM (tests/windows/run_vm_wine32.sh, installs wine32:i386).
# Run from the repository root after the native build: bash .ci/stages/windows.sh
# (TAVRIN_NATIVE_BUILD names another native build dir).
# Each build's zip (cpack -G ZIP) is made and checked: tavrin.exe and the README, and no
# DLL (the test stand-ins PCANBasic.dll and STANDIN.dll are never shipped). The 32-bit build
# includes its stand-ins, so their undecorated __stdcall exports are built every time.
set -euo pipefail
cd "$(dirname "$0")/../.."

native_build=${TAVRIN_NATIVE_BUILD:-build}
if [ ! -x "$native_build/tavrin" ]; then
  cmake -S . -B "$native_build" -G Ninja -DTAVRIN_WERROR=ON
  cmake --build "$native_build" --target tavrin
fi

for target in x86_64:build-win64 i686:build-win32; do
  arch=${target%%:*}
  dir=${target#*:}
  echo "-- MinGW $arch build in $dir"
  cmake -S . -B "$dir" -G Ninja -DTAVRIN_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-mingw-$arch.cmake"
  cmake --build "$dir"
  rm -f "$dir"/tavrin-*.zip
  (cd "$dir" && cpack -G ZIP >/dev/null)
  zip=$(ls "$dir"/tavrin-*.zip)
  listing=$(cmake -E tar tf "$zip")
  for file in tavrin.exe README.md profiles/default.toml; do
    grep -q "^tavrin-[^/]*/$file\$" <<<"$listing" || { echo "$zip lacks $file"; exit 1; }
  done
  if grep -qi "\.dll\$" <<<"$listing"; then
    echo "$zip holds a DLL:"; echo "$listing"; exit 1
  fi
  echo "$zip: $(tr '\n' ' ' <<<"$listing")"
done

# Real RP1210 drivers export their functions undecorated, 32-bit ones too: so must the
# stand-in, or the test would pass against a driver no vendor ships.
echo "-- exports of the 32-bit stand-in RP1210 driver"
exports=$(i686-w64-mingw32-objdump -p build-win32/tests/windows/rp1210/STANDIN.dll)
for f in RP1210_ClientConnect RP1210_ClientDisconnect RP1210_SendMessage RP1210_ReadMessage \
         RP1210_SendCommand RP1210_GetErrorMsg; do
  grep -Eq "\] $f\$" <<<"$exports" || { echo "STANDIN.dll (32-bit) does not export $f"; exit 1; }
done

echo "-- tavrin.exe (64-bit) under wine"
bash tests/windows/run_wine_checks.sh build-win64 "$native_build/tavrin"
echo "-- tavrin.exe (64-bit) under wine with the stand-in RP1210 driver"
bash tests/windows/run_wine_rp1210.sh build-win64 "$native_build/tavrin"

# Most RP1210 drivers are 32-bit: the 32-bit pair flashes once under wine32, which needs a
# kernel that runs 32-bit programs (this machine's does not; the VM's Debian kernel does).
if ! dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q "install ok installed"; then
  echo "-- installing wine32 (i386) for the VM's 32-bit run"
  dpkg --add-architecture i386
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends wine32:i386
fi
echo "-- tavrin.exe (32-bit) under wine32 in the VM with the 32-bit stand-in RP1210 driver"
vm_status=0
bash tests/windows/run_vm_wine32.sh build-win32 || vm_status=$?
if [ "$vm_status" -eq 77 ]; then
  echo "32-bit run skipped: the VM cannot boot here (as the vm tests)"
elif [ "$vm_status" -ne 0 ]; then
  exit "$vm_status"
fi
