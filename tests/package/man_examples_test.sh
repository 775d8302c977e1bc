#!/usr/bin/env bash
# The manual pages as a reader sees them (man -l, 80 columns), each with an entry of its own for every option
# its program's --help lists; and the examples of the pages and of the shell blocks of the README and
# docs/, pasted as commands: every jabtrack-watch line runs as printed, with --once --no-notify added after
# it (but a --report, which reads the history the lines before it wrote), against the real stand-in, from a
# folder of its own, and must be taken (status 0 or 1); every jabtrack line must be taken with
# --version added. --exec commands reach stand-ins of `mail` and `curl` that keep their arguments, so that a
# quote lost in print shows. The stand-in's own example must look like what it prints.
# usage: man_examples_test.sh WATCH_BINARY STANDIN_BINARY WINDOW_BINARY SOURCE_DIR
set -euo pipefail
watch_binary=$1 standin_binary=$2 window_binary=$3 root=$4
scratch=$(mktemp -d)
standin_pid=
finish() {
  [[ -z $standin_pid ]] || { kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; }
  rm -rf "$scratch"
}
trap finish EXIT
fail() { echo "man_examples_test: $*" >&2; exit 1; }

# Nothing of the user's: no settings, no proxy, no desktop bus.
unset https_proxy HTTPS_PROXY all_proxy ALL_PROXY http_proxy HTTP_PROXY DBUS_SESSION_BUS_ADDRESS \
  JABTRACK_SESSIONS_HOST JABTRACK_LOCATION_HOST JABTRACK_CA_BUNDLE JABTRACK_HISTORY
export NO_PROXY=127.0.0.1 no_proxy=127.0.0.1 XDG_CONFIG_HOME=$scratch/config XDG_STATE_HOME=$scratch/state \
  XDG_CACHE_HOME=$scratch/cache XDG_RUNTIME_DIR=$scratch
export MANWIDTH=80 LC_ALL=C.UTF-8 MAN_KEEP_FORMATTING=

# A page as a reader sees it; groff's warnings fail the test.
rendered() {
  man --warnings -l "$1" 2>"$scratch/warnings"
  [[ ! -s "$scratch/warnings" ]] || fail "$(basename "$1"): $(cat "$scratch/warnings")"
}
# The lines of a page's EXAMPLES section as printed, without their indent.
page_examples() {
  local printed
  printed=$(rendered "$1")
  sed -n '/^EXAMPLES$/,/^[A-Z]/p' <<<"$printed" | sed '1d;$d;s/^ *//'
}
# The lines of the ```sh blocks of the Markdown files given.
sh_block_lines() {
  sed -n '/^```sh$/,/^```$/p' "$@" | grep -v '^```'
}
readme_examples() { sh_block_lines "$root/README.md"; }
docs_examples() { sh_block_lines "$root"/docs/*.md; }

# Every option a program's --help lists has an entry of its own in its page: a paragraph tagged with the
# option as --help writes it ("-h, --help", "--every"), in the section of the page that holds that group of
# --help's options. A group that is not named here fails, so that a new one gets its section.
declare -A section_of=(
  ["jabtrack-watch.1 Places"]=PLACES
  ["jabtrack-watch.1 Dates"]=OPTIONS
  ["jabtrack-watch.1 Which sessions match"]=OPTIONS
  ["jabtrack-watch.1 Pace and output"]=OPTIONS
  ["jabtrack-watch.1 The history of what the watch saw"]=HISTORY
  ["jabtrack-watch.1 A group of machines sharing one watch"]=GROUP
  ["jabtrack.1 Options"]=OPTIONS
  ["jabtrack-standin.1 Options"]=OPTIONS
)
# "GROUP<tab>OPTION" for each option line of a --help: two spaces, then the option.
help_options() {
  awk '/^[A-Z]/ { group = $0; sub(/ *[(:].*$/, "", group); next }
       match($0, /^  (-[A-Za-z], )?--[a-z][a-z-]*/) { print group "\t" substr($0, 3, RLENGTH - 2) }'
}
# "SECTION<tab>TAG" for each paragraph of a rendered page that starts at the tag indent after a blank line.
page_entries() {
  awk '/^[A-Z][A-Z ]*$/ { section = $0; after_blank = 1; next }
       /^$/ { after_blank = 1; next }
       after_blank && /^       [^ ]/ { print section "\t" substr($0, 8) }
       { after_blank = 0 }'
}
missing_entries=() checked=0
for page_and_binary in "jabtrack-watch.1 $watch_binary" "jabtrack.1 $window_binary" \
                       "jabtrack-standin.1 $standin_binary"; do
  page=${page_and_binary%% *} binary=${page_and_binary#* }
  entries=$(rendered "$root/packaging/man/$page" | page_entries)
  options=$("$binary" --help | help_options)
  [[ -n $options ]] || fail "$page: found no options in $(basename "$binary") --help"
  while IFS=$'\t' read -r group option; do
    section=${section_of["$page $group"]:-}
    [[ -n $section ]] || fail "$page: no section is named here for the options of --help's \"$group\""
    awk -F '\t' -v section="$section" -v option="$option" '
        $1 == section && index($2, option) == 1 && substr($2, length(option) + 1, 1) ~ /^([ ,[]|)$/ { found = 1 }
        END { exit !found }' <<<"$entries" || missing_entries+=("$page: $option (in $section)")
    checked=$((checked + 1))
  done <<<"$options"
done
[[ ${#missing_entries[@]} -eq 0 ]] ||
  fail "no entry of its own for: $(IFS=';'; echo "${missing_entries[*]}")"
echo "every option of --help has its entry in its page ($checked)"

# What an --exec command reaches instead of the real tools: one line of its arguments, each in brackets.
mkdir "$scratch/bin" "$scratch/ran"
for tool in mail curl; do
  cat >"$scratch/bin/$tool" <<TOOL
#!/bin/sh
{ printf '$tool'; printf '[%s]' "\$@"; printf '\n'; } >>"$scratch/ran/$tool"
cat >"$scratch/ran/$tool.stdin"
TOOL
  chmod +x "$scratch/bin/$tool"
done
export PATH=$scratch/bin:$PATH

# The stand-in, as its page says: two lines on stdout, then it serves.
"$standin_binary" >"$scratch/standin.out" 2>"$scratch/standin.err" &
standin_pid=$!
for _ in $(seq 100); do
  [[ $(wc -l <"$scratch/standin.out") -ge 2 ]] && break
  sleep 0.1
done
port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$scratch/standin.out")
ca=$(sed -n 's/^ca \(.*\)$/\1/p' "$scratch/standin.out")
[[ -n $port && -f $ca ]] || fail "the stand-in printed: $(cat "$scratch/standin.out" "$scratch/standin.err")"

# The stand-in's example: the lines it prints, and the two variables set from them.
standin_page=$(page_examples "$root/packaging/man/jabtrack-standin.1")
example_port=$(sed -n 's/^port \([0-9]*\)$/\1/p' <<<"$standin_page")
example_ca=$(sed -n 's/^ca \(\/.*\/ca\.pem\)$/\1/p' <<<"$standin_page")
[[ -n $example_port && -n $example_ca ]] || fail "jabtrack-standin(1) shows no port and ca lines"
[[ $(dirname "$(dirname "$ca")") == /* && $(basename "$ca") == ca.pem ]] || fail "the stand-in's ca is $ca"
for text in "$standin_page" "$(readme_examples)"; do
  grep -qxF "export JABTRACK_SESSIONS_HOST=127.0.0.1:$example_port" <<<"$text" ||
    fail "no 'export JABTRACK_SESSIONS_HOST=127.0.0.1:$example_port' in: $text"
  grep -qxF "export JABTRACK_CA_BUNDLE=$example_ca" <<<"$text" ||
    fail "no 'export JABTRACK_CA_BUNDLE=$example_ca' in: $text"
done
export JABTRACK_SESSIONS_HOST=127.0.0.1:$port JABTRACK_CA_BUNDLE=$ca

# The programs as the pasted lines name them.
# Each with a request ledger of its own, so that no example waits for the turns of the one before.
jabtrack-watch() {
  local runtime
  runtime=$(mktemp -d "$scratch/runtime.XXXXXX")
  if [[ " $* " == *" --report "* ]]; then
    XDG_RUNTIME_DIR=$runtime "$watch_binary" "$@"
  else
    XDG_RUNTIME_DIR=$runtime "$watch_binary" "$@" --once --no-notify
  fi
}
mkdir "$scratch/work"
cd "$scratch/work"  # where a picture a line draws goes
jabtrack() { "$window_binary" "$@" --version; }

ran=0
run_examples() {
  local where=$1 line status
  while IFS= read -r line; do
    [[ $line == "jabtrack-watch "* || $line == "jabtrack "* ]] || continue
    status=0
    (eval "$line") >"$scratch/out" 2>"$scratch/err" </dev/null || status=$?
    [[ $status -eq 0 || $status -eq 1 ]] ||
      fail "$where: '$line' ended with status $status: $(cat "$scratch/err")"
    ! grep -q "the service answered" "$scratch/err" || fail "$where: '$line': $(cat "$scratch/err")"
    echo "ran ($where, status $status): $line"
    ran=$((ran + 1))
  done
}
watch_page=$(page_examples "$root/packaging/man/jabtrack-watch.1")
[[ -n $watch_page ]] || fail "jabtrack-watch(1) has no examples"
run_examples jabtrack-watch.1 <<<"$watch_page"
run_examples jabtrack-standin.1 <<<"$standin_page"
# The README's report of the stand-in's opening places reads a history that holds them, as the watch of
# scripts/history-picture leaves it: a place the history does not hold is refused.
status=0
jabtrack-watch 700001 --district-id 725 >/dev/null 2>"$scratch/err" || status=$?
[[ $status -le 1 ]] || fail "the stand-in's opening places were not watched: $(cat "$scratch/err")"
run_examples README.md < <(readme_examples)
run_examples docs < <(docs_examples)
[[ $ran -ge 10 ]] || fail "only $ran examples found"

# The quoted --exec examples reached the tools with their words whole.
grep -q '^mail\[-s\]\[Jabtrack: [^]]*[^] ]\]\[me@example.org\]$' "$scratch/ran/mail" ||
  fail "mail got: $(cat "$scratch/ran/mail" 2>/dev/null)"
grep -qxF 'curl[-fsS][--data-binary][@-][https://hooks.example.org/jabtrack]' "$scratch/ran/curl" ||
  fail "curl got: $(cat "$scratch/ran/curl" 2>/dev/null)"
grep -q '^{"change":"listed",' "$scratch/ran/curl.stdin" || fail "curl read: $(cat "$scratch/ran/curl.stdin")"
# The report's picture was drawn where the line said.
[[ $(head -c 8 "$scratch/work/when.png" | od -An -c | tr -d ' ') == '211PNG\r\n032\n' ]] ||
  fail "jabtrack-watch --report --plot when.png drew no PNG"
echo "every example ran as printed ($ran)"
