#!/bin/sh
# Installs a staged update of tovix. Started detached (its own session, no terminal) by the
# App just before the App exits:
#   apply-update.sh --pid-to-wait PID --install-dir DIR --stage-dir DIR
# Waits for the App (PID) to exit, swaps both programs with ".old" backups, starts the new
# App, and deletes the staging directory in every case. If any step fails, the programs it
# had replaced are put back, the App is not restarted, and the exit code is 1.
set -u

pid_to_wait=""
install_dir=""
stage_dir=""
while [ $# -ge 2 ]; do
  case "$1" in
    --pid-to-wait) pid_to_wait=$2 ;;
    --install-dir) install_dir=$2 ;;
    --stage-dir) stage_dir=$2 ;;
    *) exit 2 ;;
  esac
  shift 2
done
if [ $# -ne 0 ] || [ -z "$pid_to_wait" ] || [ -z "$install_dir" ] || [ -z "$stage_dir" ]; then
  exit 2
fi

programs="tovix-windows tovix"
swapped=""

cleanup() {
  rm -rf -- "$stage_dir"
}
trap cleanup EXIT

# Puts back every program whose backup was made: the new file goes, the backup returns.
roll_back() {
  for name in $swapped; do
    if [ -e "$install_dir/$name.old" ]; then
      rm -f -- "$install_dir/$name"
      mv -f -- "$install_dir/$name.old" "$install_dir/$name"
    fi
  done
  exit 1
}

# 1. Wait for the old App to exit: up to 150 checks, 100 ms apart.
checks=0
while [ "$checks" -lt 150 ] && kill -0 "$pid_to_wait" 2>/dev/null; do
  sleep 0.1
  checks=$((checks + 1))
done

# 2. Swap each program: drop a leftover backup, keep the installed one as the backup,
#    move the staged one in. The staged programs are made executable first: a package
#    built where zip entries carry no Unix modes would otherwise install programs that
#    cannot start.
for name in $programs; do
  chmod 0755 -- "$stage_dir/$name" || roll_back
done
for name in $programs; do
  rm -f -- "$install_dir/$name.old" || roll_back
  if [ -e "$install_dir/$name" ]; then
    mv -f -- "$install_dir/$name" "$install_dir/$name.old" || roll_back
    swapped="$swapped $name"
  fi
  mv -f -- "$stage_dir/$name" "$install_dir/$name" || roll_back
done

# 3. Both swapped: drop the backups and start the new App in the installation directory.
for name in $programs; do
  rm -f -- "$install_dir/$name.old" || roll_back
done
cd -- "$install_dir" || roll_back
"$install_dir/tovix-windows" </dev/null >/dev/null 2>&1 &
exit 0
