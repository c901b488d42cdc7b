# Two real headless Apps on the LAN path between the namespaces of netns_sshd.sh (source
# that first and call netns_up or netns_sshd_up before two_apps_up): the host App in
# ns_host with incoming access on and permission "all", the controller App in
# ns_controller connected to it with the code and address the host prints. Each has its
# own data and runtime directories under $work. Sourced; defines two_apps_up APP_BINARY,
# which sets host_app_pid, host_app_id, host_runtime, controller_app_pid and
# controller_runtime (the console client and `tovix mcp` reach an App through
# XDG_RUNTIME_DIR=<its runtime>), and rss_mib PID; the EXIT trap stops both Apps before
# the namespaces go.
host_app_pid=""
controller_app_pid=""
two_apps_down() {
  for pid in "$controller_app_pid" "$host_app_pid"; do
    if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  done
}
trap 'two_apps_down; netns_sshd_cleanup' EXIT

# Waits up to 20 s for a line matching the sed expression in the log; prints the last match.
app_log_wait() {
  local log="$1" expression="$2" found=""
  for _ in $(seq 400); do
    found=$(sed -n "$expression" "$log" | tail -n 1)
    if [[ -n "$found" ]]; then echo "$found"; return 0; fi
    sleep 0.05
  done
  echo "not found in $log: $expression" >&2
  cat "$log" >&2
  return 1
}

# Starts one App in namespace $1 named $2 with the flags that follow; sets app_pid.
app_start() {
  local ns="$1" name="$2"
  shift 2
  mkdir -p "$work/$name/data" "$work/$name/run"
  chmod 700 "$work/$name/run"
  ip netns exec "$ns" env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
    LOCALAPPDATA="$work/$name/data" XDG_RUNTIME_DIR="$work/$name/run" \
    "$app_binary" --headless "$@" </dev/null >"$work/$name.log" 2>&1 &
  app_pid=$!
}

two_apps_up() {
  app_binary="$1"
  app_start "$ns_host" host --allow --mode lan --permission all
  host_app_pid=$app_pid
  host_runtime="$work/host/run"
  host_app_id=$(app_log_wait "$work/host.log" 's/.*本设备 ID：\(t1-[a-z0-9]*\).*/\1/p')
  local address code
  address=$(app_log_wait "$work/host.log" "s/.*直连地址：\($host_ip:[0-9]*\).*/\1/p")
  code=$(app_log_wait "$work/host.log" 's/.*配对码：\([0-9]\{8\}\).*/\1/p')
  app_start "$ns_controller" controller --mode lan --connect "$host_app_id" --code "$code" \
    --address "$address"
  controller_app_pid=$app_pid
  controller_runtime="$work/controller/run"
  app_log_wait "$work/controller.log" 's/.*对方设备：\(已连接\).*/\1/p' >/dev/null
}

# Resident memory of a process in MiB.
rss_mib() {
  awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"
}
