# Sourced: zir_start_xvfb starts a private Xvfb and lets the server choose a
# free display itself (-displayfd), so parallel runs never race for a display
# number; it sets DISPLAY and xvfb_pid. Xvfb writes the number once it
# accepts clients, so the read below is also the wait for it to be ready.
zir_start_xvfb() {
  _xvfb_dir=$(mktemp -d)
  mkfifo "$_xvfb_dir/fd"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$_xvfb_dir/fd" >/dev/null 2>&1 &
  xvfb_pid=$!
  _xvfb_n=""
  read -r _xvfb_n <"$_xvfb_dir/fd" || true
  rm -rf "$_xvfb_dir"
  if [ -z "$_xvfb_n" ]; then
    echo "Xvfb did not start" >&2
    wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=""
    return 1
  fi
  export DISPLAY=":$_xvfb_n"
}
