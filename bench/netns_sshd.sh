# Shared set-up of the benchmark scripts that compare with OpenSSH: two network namespaces
# joined by a veth pair (nothing reaches the machine's real interfaces) and a private sshd
# in the host's namespace. Sourced; defines work, ns_host, ns_controller, host_ip,
# ssh_port, ssh_opts, in_host, in_controller, netns_up (the namespaces alone),
# netns_sshd_up (both) and an EXIT trap that removes everything.
work="$(mktemp -d /tmp/tovix-bench-XXXXXX)"
ns_host="tvxbench$$-a"
ns_controller="tvxbench$$-b"
host_ip=10.77.0.1
ssh_port=2222
sshd_pid=""
netns_sshd_cleanup() {
  if [[ -S "$work/cm" ]]; then
    ip netns exec "$ns_controller" ssh -F /dev/null -o ControlPath="$work/cm" -O exit x \
      >/dev/null 2>&1 || true
  fi
  if [[ -n "$sshd_pid" ]]; then kill "$sshd_pid" 2>/dev/null || true; wait "$sshd_pid" 2>/dev/null || true; fi
  ip netns del "$ns_host" 2>/dev/null || true
  ip netns del "$ns_controller" 2>/dev/null || true
  rm -rf "$work"
}
trap netns_sshd_cleanup EXIT
trap 'exit 130' INT TERM
in_host() { ip netns exec "$ns_host" "$@"; }
in_controller() { ip netns exec "$ns_controller" "$@"; }

# The two namespaces alone.
netns_up() {
  ip netns add "$ns_host"
  ip netns add "$ns_controller"
  ip -n "$ns_host" link add va type veth peer name vb netns "$ns_controller"
  ip -n "$ns_host" addr add "$host_ip/24" dev va
  ip -n "$ns_controller" addr add 10.77.0.2/24 dev vb
  for ns in "$ns_host" "$ns_controller"; do ip -n "$ns" link set lo up; done
  ip -n "$ns_host" link set va up
  ip -n "$ns_controller" link set vb up
}

# The namespaces and the private sshd.
netns_sshd_up() {
  netns_up
  ssh-keygen -q -t ed25519 -N "" -f "$work/ssh_host"
  ssh-keygen -q -t ed25519 -N "" -f "$work/id"
  cp "$work/id.pub" "$work/authorized_keys"
  cat >"$work/sshd_config" <<CFG
ListenAddress $host_ip:$ssh_port
HostKey $work/ssh_host
PidFile $work/sshd.pid
UsePAM no
PermitRootLogin prohibit-password
AuthorizedKeysFile $work/authorized_keys
StrictModes no
LogLevel ERROR
SetEnv SHLVL=1
Subsystem sftp internal-sftp
CFG
  mkdir -p /run/sshd
  ip netns exec "$ns_host" /usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
  sshd_pid=$!
  for _ in $(seq 100); do
    if in_controller bash -c "exec 3<>/dev/tcp/$host_ip/$ssh_port" 2>/dev/null; then break; fi
    sleep 0.05
  done
  # Both sides use chacha20-poly1305 and curve25519.
  ssh_opts=(-F /dev/null -p "$ssh_port" -i "$work/id" -o BatchMode=yes -o IdentitiesOnly=yes
    -o LogLevel=ERROR -o UserKnownHostsFile="$work/known_hosts"
    -o StrictHostKeyChecking=accept-new -o KexAlgorithms=curve25519-sha256
    -c chacha20-poly1305@openssh.com)
}
