# Sourced by the package tests. window_stays_open PROGRAM SCRATCH WHAT starts PROGRAM under Xvfb from the
# current folder and succeeds when its window is still open after 3 s; WHAT ("unpacked", "installed") names
# it in what is printed.
window_stays_open() {
  local program=$1 scratch=$2 what=$3 status=0
  XDG_RUNTIME_DIR=$scratch xvfb-run -a -s "-screen 0 1400x900x24" timeout 3 "$program" 2>"$scratch/stderr" ||
    status=$?
  # 124: still running when timeout ended it, so the window opened and stayed.
  [[ $status -eq 124 ]] || { echo "the $what program ended with $status:"; cat "$scratch/stderr"; return 1; }
  echo "the $what program opened its window from $PWD"
}
