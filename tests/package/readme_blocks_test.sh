#!/usr/bin/env bash
# Runs each shell block of the README whole, as printed and in the order printed, as a newcomer pastes them:
# from a copy of the repository's top folder, with a home, settings and runtime folder of its own. The
# scripts run for real. What would need root, a display, the network or the machine's own package manager
# is played by stand-ins, named below:
# - the presets' builds that scripts/run and scripts/watch ask for are this test's own build, made before
#   it: `cmake --preset` and `cmake --build --preset` are checked (a preset and targets that exist) and not
#   run again; scripts/package's release build is the real cmake, from nothing;
# - apt and apt-get install nothing on the machine: `apt install ./FILE.deb` unpacks the package into a
#   folder of the test's, whose programs are then the ones on PATH, as if installed;
# - sudo runs its command as the test's user;
# - the window opens on the offscreen platform and is closed after 3 s, as a user would close it;
# - a watch gets --once --no-notify after its arguments, so that it ends after one round (status 0 or 1);
# - the stand-in the README starts by hand "in one terminal" is started by the test, and the two settings
#   copied from its two lines must be those the README shows it printing; they are then pointed at the
#   real one.
# A block that fails, a line of the list below that is no longer in the README, or a fenced block that is
# neither shell (```sh) nor marked as something else (```text, ```ini, ```json) fails the test.
# usage: readme_blocks_test.sh WATCH_BINARY STANDIN_BINARY WINDOW_BINARY SOURCE_DIR
set -euo pipefail
watch_binary=$1 standin_binary=$2 window_binary=$3 root=$4
readme=$root/README.md

# Lines that are not run, and why. Kept small: anything that can run, runs.
declare -A not_run=(
  ["scripts/test    # installs what is missing, builds, and runs every test"]="it runs the whole suite, this test among it"
)

scratch=$(mktemp -d)
standin_pid=
finish() {
  [[ -z $standin_pid ]] || { kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; }
  rm -rf "$scratch"
}
trap finish EXIT
fail() { echo "readme_blocks_test: $*" >&2; exit 1; }

# Nothing of the user's or the machine's: no settings, no proxy, no desktop bus, no display.
unset https_proxy HTTPS_PROXY all_proxy ALL_PROXY http_proxy HTTP_PROXY DBUS_SESSION_BUS_ADDRESS DISPLAY \
  WAYLAND_DISPLAY JABTRACK_SESSIONS_HOST JABTRACK_LOCATION_HOST JABTRACK_CA_BUNDLE JABTRACK_HISTORY CI
mkdir -m 700 "$scratch/home" "$scratch/runtime"
export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/home/.config XDG_STATE_HOME=$scratch/home/.local/state \
  XDG_CACHE_HOME=$scratch/home/.cache XDG_RUNTIME_DIR=$scratch/runtime NO_PROXY=127.0.0.1 no_proxy=127.0.0.1 \
  QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8

# The fenced blocks of the README: each kind must be said, and only ```sh is run.
while read -r fence; do
  case $fence in
    '```sh' | '```text' | '```ini' | '```json') ;;
    *) fail "the README has a block fenced as '$fence': mark it \`\`\`sh to have it run, or \`\`\`text" ;;
  esac
done < <(awk '/^```/ { if (!open) print; open = !open }' "$readme")
for line in "${!not_run[@]}"; do
  grep -qxF "$line" "$readme" || fail "'$line' is listed as not run, but the README no longer has it"
done

# The repository's top folder, but for its builds: what scripts/package builds stays in the scratch folder.
repo=$scratch/repo
mkdir -p "$repo/build/default/window" "$repo/build/default/watch" "$repo/build/default/standin"
shopt -s dotglob
for entry in "$root"/*; do
  case ${entry##*/} in build | .git) ;; *) ln -s "$entry" "$repo/" ;; esac
done
shopt -u dotglob
installed=$scratch/installed  # where the stand-in apt puts the package
mkdir "$installed" "$scratch/bin" "$scratch/watch-runtimes"

cat >"$repo/build/default/window/jabtrack" <<EOF
#!/usr/bin/env bash
# The window of the test's build, closed 3 s after it started, as a user would close it.
status=0
timeout 3 "$window_binary" "\$@" || status=\$?
[[ \$status -eq 124 ]] || { echo "the window ended by itself, with status \$status" >&2; exit 1; }
EOF
cat >"$repo/build/default/watch/jabtrack-watch" <<EOF
#!/usr/bin/env bash
# The watcher of the test's build, for one round, with a request ledger of its own so that no line waits
# for the turns of the one before.
runtime=\$(mktemp -d "$scratch/watch-runtimes/XXXXXX")
status=0
XDG_RUNTIME_DIR=\$runtime "$watch_binary" "\$@" --once --no-notify || status=\$?
[[ \$status -eq 0 || \$status -eq 1 ]] || exit \$status
EOF
ln -s "$standin_binary" "$repo/build/default/standin/jabtrack-standin"

real_cmake=$(command -v cmake)
cat >"$scratch/bin/cmake" <<EOF
#!/usr/bin/env bash
# The presets' builds are the test's own: a preset that exists, and targets that are its programs.
if [[ " \$* " != *" --preset "* ]]; then exec "$real_cmake" "\$@"; fi
set -- "\$@" --end
preset= targets=()
while [[ \$1 != --end ]]; do
  case \$1 in
    --preset) preset=\$2; shift ;;
    --target) shift; while [[ \$1 != --* ]]; do targets+=("\$1"); shift; done; continue ;;
  esac
  shift
done
grep -q "\"name\": \"\$preset\"" "$repo/CMakePresets.json" || { echo "cmake: no preset \$preset" >&2; exit 1; }
for target in "\${targets[@]}"; do
  case \$target in
    jabtrack) [[ -x "$repo/build/default/window/jabtrack" ]] ;;
    jabtrack-watch) [[ -x "$repo/build/default/watch/jabtrack-watch" ]] ;;
    jabtrack-standin) [[ -x "$repo/build/default/standin/jabtrack-standin" ]] ;;
    *) echo "cmake: no program \$target in the test's build" >&2; exit 1 ;;
  esac
done
EOF
cat >"$scratch/bin/apt" <<EOF
#!/usr/bin/env bash
# Installs nothing on the machine: the package is unpacked where the test's PATH finds its programs.
[[ \$# -eq 2 && \$1 == install && \$2 == ./*.deb && -f \$2 ]] ||
  { echo "apt: the test plays only 'apt install ./FILE.deb', not: apt \$*" >&2; exit 100; }
dpkg-deb -x "\$2" "$installed"
echo "apt: unpacked \$2 (the test installs nothing)"
EOF
cat >"$scratch/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
# scripts/install-deps asks for what the machine lacks; the test installs nothing.
echo "apt-get: not run by the test: apt-get $*" >&2
EOF
cat >"$scratch/bin/sudo" <<'EOF'
#!/usr/bin/env bash
exec "$@"
EOF

# The installed stand-in, as the README starts it: what it printed, and the two lines the README shows.
example_port=$(awk '/^\$ jabtrack-standin$/ { getline; if ($1 == "port") print $2; exit }' "$readme")
example_ca=$(awk '/^\$ jabtrack-standin$/ { getline; getline; if ($1 == "ca") print $2; exit }' "$readme")
[[ -n $example_port && $example_ca == /*/ca.pem ]] || fail "the README shows no 'port N' and 'ca FILE' of the stand-in"
start_installed_standin() {
  [[ -x $installed/usr/bin/jabtrack-standin ]] ||
    fail "README block $1 sets the stand-in's settings, but no block before it installed the package"
  # Installed, it reads its samples from /usr/share/jabtrack; here they are where the package was unpacked.
  "$installed/usr/bin/jabtrack-standin" --samples "$installed/usr/share/jabtrack/samples" \
    >"$scratch/standin.out" 2>"$scratch/standin.err" &
  standin_pid=$!
  for _ in $(seq 100); do
    [[ $(wc -l <"$scratch/standin.out") -ge 2 ]] && break
    sleep 0.1
  done
  port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$scratch/standin.out")
  ca=$(sed -n 's/^ca \(\/.*\/ca\.pem\)$/\1/p' "$scratch/standin.out")
  [[ -n $port && -f $ca ]] || fail "the installed stand-in printed: $(cat "$scratch/standin.out" "$scratch/standin.err")"
  # The installed programs, with the settings the block set from the README's two lines, pointed at it.
  for program in jabtrack-watch jabtrack; do
    cat >"$scratch/bin/$program" <<EOF
#!/usr/bin/env bash
[[ \$JABTRACK_SESSIONS_HOST == 127.0.0.1:$example_port && \$JABTRACK_CA_BUNDLE == $example_ca ]] ||
  { echo "$program: got JABTRACK_SESSIONS_HOST=\$JABTRACK_SESSIONS_HOST JABTRACK_CA_BUNDLE=\$JABTRACK_CA_BUNDLE, not those the README's stand-in printed" >&2; exit 1; }
export JABTRACK_SESSIONS_HOST=127.0.0.1:$port JABTRACK_CA_BUNDLE=$ca
EOF
  done
  cat >>"$scratch/bin/jabtrack-watch" <<EOF
status=0
XDG_RUNTIME_DIR=\$(mktemp -d "$scratch/watch-runtimes/XXXXXX") "$installed/usr/bin/jabtrack-watch" "\$@" --once --no-notify || status=\$?
[[ \$status -eq 0 || \$status -eq 1 ]] || exit \$status
EOF
  cat >>"$scratch/bin/jabtrack" <<EOF
status=0
timeout 3 "$installed/usr/bin/jabtrack" "\$@" || status=\$?
[[ \$status -eq 124 ]] || { echo "the window ended by itself, with status \$status" >&2; exit 1; }
EOF
  chmod +x "$scratch/bin/jabtrack-watch" "$scratch/bin/jabtrack"
}
chmod +x "$repo/build/default/window/jabtrack" "$repo/build/default/watch/jabtrack-watch" "$scratch"/bin/*
export PATH=$scratch/bin:$PATH

# Each ```sh block as a script of its own, block-N.sh, and the README line it starts on, block-N.line.
awk -v out="$scratch/block" '
  /^```sh$/ { n++; file = out "-" n ".sh"; print NR > (out "-" n ".line"); inside = 1; next }
  /^```/ { inside = 0; next }
  inside { print > file }' "$readme"
blocks=$(find "$scratch" -maxdepth 1 -name 'block-*.sh' | wc -l)
[[ $blocks -ge 4 ]] || fail "only $blocks shell blocks found in the README"
for n in $(seq "$blocks"); do
  block=$scratch/block-$n.sh at=$(cat "$scratch/block-$n.line")
  while IFS= read -r line; do
    if [[ -n ${not_run[$line]+set} ]]; then
      echo "not run (README line $at's block): $line -- ${not_run[$line]}"
      grep -vxF "$line" "$block" >"$block.run" || true
      mv "$block.run" "$block"
    fi
  done <"$block"
  if grep -q '^export JABTRACK_SESSIONS_HOST=' "$block"; then start_installed_standin "$n"; fi
  echo "== README block $n (line $at)"
  cat "$block"
  status=0
  (cd "$repo" && bash -e -o pipefail "$block") >"$scratch/out" 2>"$scratch/err" </dev/null || status=$?
  [[ $status -eq 0 ]] || fail "README block $n (line $at) ended with status $status:
$(tail -n 40 "$scratch/out" "$scratch/err")"
  ! grep -q "the service answered" "$scratch/err" || fail "README block $n (line $at): $(cat "$scratch/err")"
  tail -n 3 "$scratch/err" "$scratch/out" | sed 's/^/   /'
done
[[ -n $standin_pid ]] || fail "no block of the README tried the installed programs against the stand-in"
echo "every shell block of the README ran as printed ($blocks)"
