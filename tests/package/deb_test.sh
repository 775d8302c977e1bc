#!/usr/bin/env bash
# Builds the .deb from a configured build folder, unpacks it into a scratch folder, and starts the unpacked
# program under Xvfb from / and from a folder of its own: it finds its images from its own place, and its
# desktop entry names no working folder. Passes when the window stays open each time and systemd-analyze
# finds nothing wrong with the watcher's user service.
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

(cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null)
deb=$(ls "$scratch"/package/jabtrack_*.deb)
dpkg-deb -x "$deb" "$scratch/root"
echo "built $(basename "$deb"), depends: $(dpkg-deb -f "$deb" Depends)"

root=$scratch/root
entry=$root/usr/share/applications/jabtrack.desktop
exec_name=$(sed -n 's/^Exec=//p' "$entry")
! grep -q '^Path=' "$entry" || { echo "the desktop entry still names a working folder"; exit 1; }
data=$root/usr/share/jabtrack
for file in "$data/Images_Icons/covid-vaccine.ico" "$data/Images_Icons/search-icon.png" \
            "$root/usr/share/icons/hicolor/48x48/apps/jabtrack.png" "$root/usr/bin/$exec_name"; do
  [[ -f "$file" ]] || { echo "missing from the package: ${file#$root}"; exit 1; }
done

source "$(dirname "$0")/window_stays_open.sh"
mkdir "$scratch/elsewhere"
for folder in / "$scratch/elsewhere"; do
  (cd "$folder" && window_stays_open "$root/usr/bin/$exec_name" "$scratch" unpacked)
done

# The watcher's user service: it must start the installed watcher. Verified as a copy that starts the
# unpacked one instead, since systemd-analyze wants the program at the path the unit names.
unit=$root/usr/lib/systemd/user/jabtrack-watch.service
[[ -f "$unit" ]] || { echo "missing from the package: /usr/lib/systemd/user/jabtrack-watch.service"; exit 1; }
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[[ "$exec_start" == /usr/bin/jabtrack-watch ]] || { echo "ExecStart= is '$exec_start'"; exit 1; }
mkdir "$scratch/units"
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$scratch/units/jabtrack-watch.service"
source "$(dirname "$0")/unit_verifies.sh"
unit_verifies "$scratch/units/jabtrack-watch.service" "$scratch" "$root/usr/share/man"
