#!/usr/bin/env bash
# Runs a command inside a private network and mount namespace with OpenSSH sshd on ports 22 and
# 2222 (password login for root), the proxy host name resolving to 127.0.0.1 and the target
# services on 127.0.0.1 and ::1. Changes nothing outside its namespace; needs root.
#
#   testbed.sh --targets PATH [--proxy-host NAME] -- COMMAND [ARGS...]
#
# COMMAND sees CVN_TESTBED=1 and the CVN_TESTBED_* variables below; its exit status is ours.
# CVN_TESTBED_SSHD_LOG_LEVEL sets sshd's LogLevel (ERROR when unset); its logs are sshd_<port>.log.
set -euo pipefail

targets="" proxy_host="proxy.cloud.invalid"
while (($#)); do
  case $1 in
    --targets) targets=$2; shift 2 ;;
    --proxy-host) proxy_host=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "testbed: unknown option $1" >&2; exit 2 ;;
  esac
done
(($#)) || { echo "testbed: no command" >&2; exit 2; }
[[ -x $targets ]] || { echo "testbed: --targets must name the target server binary" >&2; exit 2; }

if [[ ${CVN_TESTBED_NS:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "testbed: needs root (namespaces, sshd)" >&2; exit 2; }
  exec unshare --net --mount --propagation private -- env CVN_TESTBED_NS=1 \
    "$0" --targets "$targets" --proxy-host "$proxy_host" -- "$@"
fi

# Inside the namespace: everything lives on a tmpfs over /run, gone with the namespace.
ip link set lo up
mount -t tmpfs -o mode=0755 cvn-testbed /run
dir=/run/cvn-testbed
mkdir -p "$dir" /run/sshd
chmod 0755 /run/sshd

password="cvn-testbed-password"
printf '127.0.0.1 localhost %s\n::1 localhost ip6-localhost ip6-loopback\n' "$proxy_host" >"$dir/hosts"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$dir/resolv.conf"
printf 'root:%s:19000:0:99999:7:::\n' "$(openssl passwd -6 "$password")" >"$dir/shadow"
chmod 0600 "$dir/shadow"
mount --bind "$dir/hosts" /etc/hosts
mount --bind "$dir/resolv.conf" /etc/resolv.conf
mount --bind "$dir/shadow" /etc/shadow

for t in ed25519 ecdsa rsa; do
  ssh-keygen -q -t "$t" -N '' -C testbed -f "$dir/host_$t"
done

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

for port in 22 2222; do
  cat >"$dir/sshd_$port.conf" <<CONF
Port $port
ListenAddress 127.0.0.1
ListenAddress ::1
HostKey $dir/host_ed25519
HostKey $dir/host_ecdsa
HostKey $dir/host_rsa
PidFile none
UsePAM no
PermitRootLogin yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
AuthorizedKeysFile none
AllowTcpForwarding yes
PermitOpen any
StrictModes no
UseDNS no
MaxStartups 1000
MaxAuthTries 10
LogLevel ${CVN_TESTBED_SSHD_LOG_LEVEL:-ERROR}
CONF
  /usr/sbin/sshd -D -e -f "$dir/sshd_$port.conf" 2>>"$dir/sshd_$port.log" &
  pids+=($!)
  export "CVN_TESTBED_SSHD_${port}_PID=$!"
done
"$targets" 2>>"$dir/targets.log" &
pids+=($!)
export CVN_TESTBED_TARGETS_PID=$!

# Ready once every port listens (sshd binds after reading its keys).
for _ in $(seq 200); do
  n=$(ss -Hltn | awk '{print $4}' | grep -cE '^127\.0\.0\.1:(22|2222|8080|7777|7778|7779)$' || true)
  ((n == 6)) && break
  sleep 0.02
done
((n == 6)) || { echo "testbed: servers did not come up" >&2; cat "$dir"/*.log >&2; exit 1; }

# OpenSSH client helpers for benchmarks: the host keys as known_hosts lines and an askpass.
{
  for port in 22 2222; do
    for t in ed25519 ecdsa rsa; do
      name="[$proxy_host]:$port"
      [[ $port == 22 ]] && name=$proxy_host
      printf '%s %s\n' "$name" "$(cut -d' ' -f1,2 "$dir/host_$t.pub")"
    done
  done
} >"$dir/known_hosts"
printf '#!/bin/sh\necho %s\n' "$password" >"$dir/askpass"
chmod 0700 "$dir/askpass"

export CVN_TESTBED=1 CVN_TESTBED_DIR="$dir" CVN_TESTBED_PASSWORD="$password" \
  CVN_TESTBED_PROXY_HOST="$proxy_host"
set +e
"$@"
status=$?
set -e
exit "$status"
