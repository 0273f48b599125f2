#!/usr/bin/env bash
# Keeps the floors true: reads every #include "..." of the product folders and fails when a
# folder includes one above it or beside it, when folders include each other in a circle, or
# when files within the product include each other in a circle (a header and its .cpp count
# as one). Prints the include counts between folders. Run from anywhere: bash .ci/check_layers.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# What each folder may include besides itself. sim/ stands beside flash/ on platform/ and
# can/, and includes nothing of the tool.
declare -A allowed=(
  [platform]=""
  [can]="platform"
  [report]="can platform"
  [image]="platform"
  [flash]="image report can platform"
  [sim]="can platform"
  [app]="flash image report can platform sim"
)
product="platform can report image flash sim app"

edges=$(mktemp)
modules=$(mktemp)
trap 'rm -f "$edges" "$modules"' EXIT
bad=0
for folder in $product; do
  while IFS= read -r file; do
    [ -n "$file" ] || continue
    while IFS= read -r included; do
      target=${included%%/*}
      [ "$included" != "$target" ] || continue  # generated headers (build_config.h)
      echo "$folder $target" >>"$edges"
      # header and source of one unit as one node: flash/job.h and flash/job.cpp are flash/job
      from=${file%.*}
      to=${included%.*}
      [ "$from" = "$to" ] || echo "$from $to" >>"$modules"
      [ "$target" = "$folder" ] && continue
      ok=0
      for allow in ${allowed[$folder]}; do
        if [ "$allow" = "$target" ] || [ "$allow" = "$included" ]; then ok=1; fi
      done
      if [ "$ok" = 0 ]; then
        echo "not allowed: $file includes $included ($folder/ may include: ${allowed[$folder]:-nothing else})"
        bad=1
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  done < <(git ls-files --cached --others --exclude-standard "$folder/*.h" "$folder/*.cpp")
done

echo "Includes between folders (from -> to: count):"
awk '$1 != $2' "$edges" | sort | uniq -c | awk '{printf "  %-9s -> %-9s %s\n", $2, $3, $1}'

# tsort names the members of any circle on standard error.
if ! awk '$1 != $2' "$edges" | sort -u | tsort >/dev/null 2>"$edges.loop"; then
  echo "circle between folders:"; cat "$edges.loop"; bad=1
fi
if ! sort -u "$modules" | tsort >/dev/null 2>"$modules.loop"; then
  echo "circle between files:"; cat "$modules.loop"; bad=1
fi
rm -f "$edges.loop" "$modules.loop"

if [ "$bad" != 0 ]; then
  echo "include check failed"
  exit 1
fi
echo "include check passed: no upward include, no circle between folders or files"
