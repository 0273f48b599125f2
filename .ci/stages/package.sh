#!/usr/bin/env bash
# Installation and the Debian package: `cmake --install` into an empty prefix holds the
# programs, the man page and the bash completion; `cpack -G DEB` makes a package whose
# Depends (computed by dpkg-shlibdeps) name libsocketcan and libssl; the package installs
# with dpkg, `tavrin --version` runs from /usr/bin, and the package is purged again so the
# machine is left as it was. Uses the Release build of the soak stage (configured the same,
# so the soak reuses what is built here).
set -euo pipefail
cd "$(dirname "$0")/../.."

build="build-release"
cmake -S . -B "$build" -G Ninja -DTAVRIN_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
  -DTAVRIN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target tavrin tavrin-sim tavrin_man_page

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "-- cmake --install into an empty prefix"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for file in bin/tavrin bin/tavrin-sim share/man/man1/tavrin.1 \
  share/bash-completion/completions/tavrin share/doc/tavrin/README.md \
  share/tavrin/profiles/default.toml; do
  [ -f "$work/prefix/$file" ] || { echo "cmake --install did not install $file"; exit 1; }
done
# The man page lists every option of the program it was made from.
for option in $("$work/prefix/bin/tavrin" --help | sed -n 's/^  \(--[a-z-]*\).*/\1/p'); do
  grep -q -- "${option//-/\\\\-}" "$work/prefix/share/man/man1/tavrin.1" ||
    { echo "the man page lacks $option"; exit 1; }
done

echo "-- cpack -G DEB"
rm -f "$build"/tavrin_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
package=$(ls "$build"/tavrin_*.deb)
depends=$(dpkg-deb --field "$package" Depends)
echo "$(basename "$package"): Depends: $depends"
for library in libsocketcan libssl; do
  [[ $depends == *"$library"* ]] || { echo "Depends does not name $library"; exit 1; }
done
contents=$(dpkg-deb --contents "$package")
for file in ./usr/bin/tavrin ./usr/bin/tavrin-sim ./usr/share/man/man1/tavrin.1 \
  ./usr/share/bash-completion/completions/tavrin ./usr/share/doc/tavrin/README.md \
  ./usr/share/tavrin/profiles/default.toml; do
  grep -q " $file\$" <<<"$contents" || { echo "the package lacks $file"; exit 1; }
done

echo "-- dpkg -i, tavrin --version, dpkg --purge"
if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the package is not installed here"
elif dpkg-query -W -f='${db:Status-Status}' tavrin 2>/dev/null | grep -qv '^not-installed$'; then
  echo "a tavrin package is already installed on this machine: left as it is, not tried"
else
  trap 'dpkg --purge tavrin >/dev/null || true; rm -rf "$work"' EXIT
  dpkg -i "$package" >/dev/null
  version=$(/usr/bin/tavrin --version)
  echo "/usr/bin/tavrin --version: $version"
  [[ $version == "tavrin "* ]] || { echo "unexpected version line"; exit 1; }
  /usr/bin/tavrin-sim --help >/dev/null
  dpkg --purge tavrin >/dev/null
  [ ! -e /usr/bin/tavrin ] || { echo "dpkg --purge left /usr/bin/tavrin"; exit 1; }
  trap 'rm -rf "$work"' EXIT
fi
