# Sourced by the package tests. unit_verifies UNIT SCRATCH MANPATH succeeds when `systemd-analyze --user verify`
# finds nothing to say about the user unit UNIT: its program at its path, its manual page found under MANPATH
# and every key known (an unknown one is only a warning, so the output must be empty too). The user manager
# it simulates gets folders of its own in SCRATCH, whatever the machine's user has set up.
unit_verifies() {
  local unit=$1 scratch=$2 manpath=$3 status=0
  mkdir -p -m 700 "$scratch/unit-runtime" "$scratch/unit-config"
  XDG_RUNTIME_DIR=$scratch/unit-runtime XDG_CONFIG_HOME=$scratch/unit-config MANPATH=$manpath \
    systemd-analyze --user verify "$unit" >"$scratch/verify" 2>&1 || status=$?
  [[ $status -eq 0 && ! -s "$scratch/verify" ]] ||
    { echo "systemd-analyze verify $unit ended with $status:"; cat "$scratch/verify"; return 1; }
  echo "systemd-analyze verify is content with $unit"
}
