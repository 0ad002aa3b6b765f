#!/usr/bin/env bash
# Measures this program's tunnel side by side with OpenSSH's local forward (ssh -N -L, same
# sshd, same cipher), OpenSSH with compression as in the platform's own command (-CNg), and no
# tunnel at all, inside the test bed. Every figure is also printed as a ratio to ssh -L.
#
#   bench/run.sh [--quick]     (root; builds the release preset first)
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${CVN_TESTBED:-} != 1 ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j8 --target bench_peer bench_tunnel cvn_testbed_targets >/dev/null
  proxy=$(sed -n 's/^PROXY_HOST:[A-Z]*=//p' build/release/CMakeCache.txt)
  exec tests/testbed/testbed.sh --targets build/release/tests/testbed/cvn_testbed_targets \
    --proxy-host "$proxy" -- "$0" "$@"
fi

bin=build/release/bench
bulk=$((1 << 30)) rtt_count=5000 conn_count=2000 wrk_secs=10 stall_secs=10
if [[ ${1:-} == --quick ]]; then
  bulk=$((64 << 20)) rtt_count=1000 conn_count=300 wrk_secs=3 stall_secs=4
fi
cipher=chacha20-poly1305@openssh.com
target=9000
modes=(direct cvn ssh sshc)
declare -A port=([direct]=$target [cvn]=9101 [ssh]=9102 [sshc]=9103)
declare -A title=([direct]="no tunnel" [cvn]="this tunnel" [ssh]="ssh -N -L" [sshc]="ssh -CNg -L")
declare -A R

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

wait_listen() {
  for _ in $(seq 500); do
    [[ -n $(ss -Hltn "sport = :$1") ]] && return 0
    sleep 0.02
  done
  echo "bench: nothing listens on $1" >&2
  return 1
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
cpu_secs() {
  local tck
  tck=$(getconf CLK_TCK)
  awk -v t="$tck" '{sub(/.*\) /, ""); printf "%.2f", ($12 + $13) / t}' "/proc/$1/stat"
}
# value of key in "key value key value ..." output
field() { awk -v k="$2" '{for (i = 1; i < NF; i++) if ($i == k) print $(i + 1)}' <<<"$1"; }
# wrk's latency in ms from "50%  1.23ms"
wrk_ms() {
  awk -v p="$2" '$1 == p {v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
    if (u == "us") v /= 1000; else if (u == "s") v *= 1000; printf "%.3f", v}' <<<"$1"
}

start_tunnel() {
  local mode=$1 p=${port[$1]}
  export SSH_ASKPASS=$CVN_TESTBED_DIR/askpass SSH_ASKPASS_REQUIRE=force
  local ssh_opts=(-o "UserKnownHostsFile=$CVN_TESTBED_DIR/known_hosts" -o StrictHostKeyChecking=yes
    -o ExitOnForwardFailure=yes -c "$cipher" -p 22)
  case $mode in
    cvn) "$bin/bench_tunnel" "$p" 22 127.0.0.1 "$target" >/dev/null </dev/null & ;;
    ssh) ssh "${ssh_opts[@]}" -N -L "$p:127.0.0.1:$target" "root@$CVN_TESTBED_PROXY_HOST" </dev/null & ;;
    sshc) ssh "${ssh_opts[@]}" -CNg -L "$p:127.0.0.1:$target" "root@$CVN_TESTBED_PROXY_HOST" </dev/null & ;;
  esac
  pid=$!
  pids+=("$pid")
  wait_listen "$p"
}

# Memory in a fresh tunnel process: 100 idle connections, then 100 whose readers stall.
measure_memory() {
  local mode=$1 p=${port[$1]} pid=$2 sp base
  base=$(rss_kib "$pid")
  "$bin/bench_peer" stall "$p" 100 4 idle >/dev/null & sp=$!
  sleep 2
  R[$mode,idle]=$(( ($(rss_kib "$pid") - base) / 100 ))
  wait "$sp"
  "$bin/bench_peer" stall "$p" 100 $((stall_secs + 2)) stalled >/dev/null & sp=$!
  sleep 2
  R[$mode,stall_a]=$(( $(rss_kib "$pid") / 1024 ))
  sleep "$stall_secs"
  R[$mode,stall_b]=$(( $(rss_kib "$pid") / 1024 ))
  wait "$sp"
}

# Speed in another fresh process; its CPU time and peak memory cover exactly these runs.
measure_speed() {
  local mode=$1 p=${port[$1]} pid=${2:-} out
  out=$("$bin/bench_peer" rtt "$p" "$rtt_count" 64)
  R[$mode,rtt50]=$(field "$out" median_us) R[$mode,rtt99]=$(field "$out" p99_us)
  out=$("$bin/bench_peer" connect "$p" "$conn_count")
  R[$mode,conn_rps]=$(field "$out" rps) R[$mode,conn99]=$(field "$out" p99_us)
  R[$mode,down]=$(field "$("$bin/bench_peer" bulk "$p" down "$bulk")" MiB/s)
  R[$mode,up]=$(field "$("$bin/bench_peer" bulk "$p" up "$bulk")" MiB/s)
  for c in 64 256; do
    out=$(wrk -t4 -c"$c" -d"${wrk_secs}s" --latency "http://127.0.0.1:$p/")
    R[$mode,wrk${c}_rps]=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    R[$mode,wrk${c}_50]=$(wrk_ms "$out" 50%) R[$mode,wrk${c}_99]=$(wrk_ms "$out" 99%)
    out=$("$bin/bench_peer" http "$p" "$c" "$wrk_secs")
    R[$mode,http${c}_rps]=$(field "$out" rps) R[$mode,http${c}_99]=$(field "$out" p99_us)
  done
  if [[ -n $pid ]]; then
    R[$mode,cpu]=$(cpu_secs "$pid") R[$mode,peak]=$(( $(hwm_kib "$pid") / 1024 ))
  fi
}

stop_tunnel() {
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
}

"$bin/bench_peer" serve "$target" & pids+=($!)
wait_listen "$target"
measure_speed direct
for mode in cvn ssh sshc; do
  start_tunnel "$mode"
  measure_memory "$mode" "$pid"
  stop_tunnel
  start_tunnel "$mode"
  measure_speed "$mode" "$pid"
  stop_tunnel
done

rows=(
  "down|bulk download, MiB/s (1 GiB)" "up|bulk upload, MiB/s (1 GiB)"
  "rtt50|round trip 64 B, median us" "rtt99|round trip 64 B, p99 us"
  "conn_rps|new connection per request, req/s" "conn99|new connection per request, p99 us"
  "wrk64_rps|wrk 64 connections, req/s" "wrk64_50|wrk 64, p50 ms" "wrk64_99|wrk 64, p99 ms"
  "wrk256_rps|wrk 256 connections, req/s" "wrk256_50|wrk 256, p50 ms" "wrk256_99|wrk 256, p99 ms"
  "http64_rps|64 connections after start-up, req/s" "http64_99|64 after start-up, p99 us"
  "http256_rps|256 connections after start-up, req/s" "http256_99|256 after start-up, p99 us"
  "cpu|tunnel process CPU, s (the runs above)" "peak|tunnel process peak RSS, MiB (same)"
  "idle|memory per idle connection, KiB (100 open)"
  "stall_a|RSS with 100 stalled readers after 2 s, MiB"
  "stall_b|RSS with 100 stalled readers after $((stall_secs + 2)) s, MiB"
)
printf '%-48s' "figure (ratio to ssh -N -L)"
for m in "${modes[@]}"; do printf '%22s' "${title[$m]}"; done
printf '\n'
for row in "${rows[@]}"; do
  key=${row%%|*}
  printf '%-48s' "${row#*|}"
  for m in "${modes[@]}"; do
    v=${R[$m,$key]:-} ref=${R[ssh,$key]:-}
    if [[ -z $v ]]; then
      printf '%22s' "-"
    elif [[ -n $ref ]] && awk -v r="$ref" 'BEGIN {exit !(r > 0)}'; then
      printf '%22s' "$v ($(awk -v a="$v" -v b="$ref" 'BEGIN {printf "%.2f", a / b}'))"
    else
      printf '%22s' "$v"
    fi
  done
  printf '\n'
done
printf '\nmachine: %s, %s CPUs, %s; %s; libssh %s\n' "$(uname -r)" "$(nproc)" \
  "$(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)" "$(ssh -V 2>&1)" \
  "$(dpkg-query -W -f='${Version}' libssh-4 2>/dev/null)"
