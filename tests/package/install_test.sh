#!/usr/bin/env bash
# CI only, where the machine is ours to change: builds the release .deb with scripts/package, installs it
# with apt-get, starts the installed program under Xvfb from / and from $HOME, as a terminal user would, and
# checks that the window stays open and that the watcher's user service verifies; then purges the package and
# checks that none of its files is left.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)

"$root/scripts/package" "$scratch/out"
deb=$(ls "$scratch"/out/jabtrack_*.deb)
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null
dpkg-query -L jabtrack >"$scratch/files"

# The watcher's user service as installed: its program and manual page where the unit says they are.
source "$root/tests/package/unit_verifies.sh"
unit_verified=0
unit_verifies /usr/lib/systemd/user/jabtrack-watch.service "$scratch" /usr/share/man || unit_verified=$?

entry=/usr/share/applications/jabtrack.desktop
exec_name=$(sed -n 's/^Exec=//p' "$entry")
source "$root/tests/package/window_stays_open.sh"
opened=0
for folder in / "$HOME"; do
  (cd "$folder" && window_stays_open "$exec_name" "$scratch" installed) || opened=1
done
cd /
# Purged whatever happened, so that a failure leaves the machine as it was.
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq jabtrack >/dev/null
[[ $opened -eq 0 ]] || exit 1
[[ $unit_verified -eq 0 ]] || exit 1

left=()
while read -r file; do
  [[ -e "$file" && ! -d "$file" ]] && left+=("$file")
done <"$scratch/files"
[[ -d /usr/share/jabtrack ]] && left+=(/usr/share/jabtrack)
[[ ${#left[@]} -eq 0 ]] || { echo "left on disk after purge: ${left[*]}"; exit 1; }
echo "purged: nothing of the package is left"
