# Sourced by the scripts: start_standin starts build/default/standin/jabtrack-standin on 127.0.0.1 and sets
# standin_pid, standin_port and standin_ca; stop_standin ends it. Needs $scratch, a folder of the caller's.
start_standin() {
  build/default/standin/jabtrack-standin "$@" >"$scratch/standin.out" 2>"$scratch/standin.log" &
  standin_pid=$!
  for _ in $(seq 200); do
    grep -q '^ca ' "$scratch/standin.out" 2>/dev/null && break
    kill -0 "$standin_pid" 2>/dev/null || { cat "$scratch/standin.log" >&2; return 1; }
    sleep 0.05
  done
  standin_port=$(awk '$1 == "port" {print $2}' "$scratch/standin.out")
  standin_ca=$(awk '$1 == "ca" {print $2}' "$scratch/standin.out")
  [[ -n "$standin_port" ]]
}

stop_standin() {
  [[ -n "${standin_pid:-}" ]] && kill "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null
  standin_pid=
}

# The three settings that point the program at the stand-in, for one command: env "${standin_env[@]}" cmd.
# libcurl follows the proxy variables, so loopback is added to the user's own exceptions for that command.
standin_settings() {
  standin_env=(JABTRACK_SESSIONS_HOST="127.0.0.1:$standin_port" JABTRACK_LOCATION_HOST="127.0.0.1:$standin_port"
               JABTRACK_CA_BUNDLE="$standin_ca" NO_PROXY="127.0.0.1${NO_PROXY:+,$NO_PROXY}"
               no_proxy="127.0.0.1${no_proxy:+,$no_proxy}")
}
