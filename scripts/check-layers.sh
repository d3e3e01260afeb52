#!/usr/bin/env bash
# Lists each folder's includes of the program's own headers against the arrows
# the build allows (the same arrows as the LINKS of each library in CMake and
# the table in README.md). Prints every include across a forbidden arrow and
# fails when there is one.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

declare -A allowed=(
  [model]="model"
  [protocol]="protocol model"
  [link]="link protocol model"
  [settings]="settings model"
  [discovery]="discovery protocol model"
  [monitor]="monitor protocol model"
  [archive]="archive model"
  [trend]="trend archive model"
  [config]="config protocol model"
  [ui]="ui trend archive settings protocol model"
  [app]="app ui trend config monitor archive discovery settings link protocol model"
  [sim]="sim"
)

status=0
for folder in "${!allowed[@]}"; do
  while IFS= read -r hit; do
    file=${hit%%:*}
    target=$(sed -E 's/.*#include[[:space:]]*"([^"]+)".*/\1/' <<<"${hit#*:*:}")
    case "$target" in
      */*) layer=${target%%/*} ;;
      *) continue ;; # a header beside the file, in the same folder
    esac
    if [[ " ${allowed[$folder]} " != *" $layer "* ]] || [[ "$target" == *..* ]]; then
      echo "$file: includes \"$target\" ($folder may include: ${allowed[$folder]})"
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$folder" --include='*.h' --include='*.cpp' || true)
done
[ "$status" -eq 0 ] && echo "every include follows the layer arrows"
exit "$status"
