#!/usr/bin/env bash
# A built-in host that the programs would refuse stops the configure step with a message naming it, before
# anything is built. Configures the source tree SOURCE into scratch folders, one per bad value.
set -uo pipefail
source=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
long=$(printf 'a%.0s' $(seq 254))
failed=0
while IFS='|' read -r variable value; do
  rm -rf "$scratch/build"
  if cmake -S "$source" -B "$scratch/build" -G Ninja "-D$variable=$value" >"$scratch/log" 2>&1; then
    echo "configured with $variable='${value:0:40}'"; failed=1
  elif ! grep -q "$variable must be a host or host:port" "$scratch/log"; then
    echo "no message naming $variable for '${value:0:40}':"; cat "$scratch/log"; failed=1
  fi
done <<CASES
JABTRACK_SESSIONS_HOST|https://cdn-api.example.org
JABTRACK_SESSIONS_HOST|example.org/api
JABTRACK_SESSIONS_HOST|example.org:0
JABTRACK_SESSIONS_HOST|example.org:65536
JABTRACK_SESSIONS_HOST|exa mple.org
JABTRACK_SESSIONS_HOST|$long
JABTRACK_LOCATION_HOST|[::1
JABTRACK_LOCATION_HOST|-ipinfo.example.org
CASES
[[ $failed -eq 0 ]] && echo "every bad built-in host stopped the configure step"
exit "$failed"
