#!/usr/bin/env bash
# Measures the program as users run it (the release build in its window under Xvfb, the service
# added and started through the page's bridge) side by side with OpenSSH's local forward
# (ssh -N -L, same sshd, same cipher), OpenSSH with compression as in the platform's own command
# (-CNg), the tunnel alone (bench_tunnel, for profiling) and no tunnel at all, inside the test
# bed. Every figure is also printed as a ratio to ssh -N -L; each speed figure is the best of a
# few interleaved rounds. Then the program's memory: at rest, after start and stop cycles, and
# with an empty page in the same window.
#
#   bench/run.sh [--quick]     (root; builds the release preset first)
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${CVN_TESTBED:-} != 1 ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j8 --target CVNTools bench_peer bench_tunnel cvn_testbed_targets >/dev/null
  proxy=$(sed -n 's/^PROXY_HOST:[A-Z]*=//p' build/release/CMakeCache.txt)
  exec tests/testbed/testbed.sh --targets build/release/tests/testbed/cvn_testbed_targets \
    --proxy-host "$proxy" -- "$0" "$@"
fi

bin=build/release/bench
bulk=$((1 << 30)) rtt_count=5000 conn_count=2000 wrk_secs=5 stall_secs=10 rounds=3
cycles_a=100 cycles_b=1000 rest=15
if [[ ${1:-} == --quick ]]; then
  bulk=$((64 << 20)) rtt_count=1000 conn_count=300 wrk_secs=2 stall_secs=4 rounds=1
  cycles_a=20 cycles_b=100 rest=5
fi
cipher=chacha20-poly1305@openssh.com
target=9000
modes=(direct app cvn ssh sshc)
declare -A port=([direct]=$target [app]=9104 [cvn]=9101 [ssh]=9102 [sshc]=9103)
declare -A title=([direct]="no tunnel" [app]="the program" [cvn]="bench_tunnel" [ssh]="ssh -N -L"
  [sshc]="ssh -CNg -L")
declare -A R

pids=()
cleanup() {
  local pid
  [[ -n ${app_in:-} ]] && { echo quit >&"$app_in"; } 2>/dev/null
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

# Keeps the better of the value so far and a new one: the highest rate, the lowest latency.
# Other work on the machine only ever makes a figure worse, so the best of a few rounds is
# the one that shows the tunnel itself.
keep() {
  local key=$1 v=$2 higher=$3 old=${R[$1]:-}
  if [[ -z $old ]] || awk -v a="$v" -v b="$old" -v h="$higher" \
    'BEGIN {exit !((h && a > b) || (!h && a < b))}'; then
    R[$key]=$v
  fi
}

# One round of every speed figure for one mode.
measure_speed() {
  local mode=$1 p=${port[$1]} out
  out=$("$bin/bench_peer" rtt "$p" "$rtt_count" 64)
  keep "$mode,rtt50" "$(field "$out" median_us)" 0
  keep "$mode,rtt99" "$(field "$out" p99_us)" 0
  out=$("$bin/bench_peer" connect "$p" "$conn_count")
  keep "$mode,conn_rps" "$(field "$out" rps)" 1
  keep "$mode,conn99" "$(field "$out" p99_us)" 0
  keep "$mode,down" "$(field "$("$bin/bench_peer" bulk "$p" down "$bulk")" MiB/s)" 1
  keep "$mode,up" "$(field "$("$bin/bench_peer" bulk "$p" up "$bulk")" MiB/s)" 1
  for c in 64 256; do
    out=$(wrk -t4 -c"$c" -d"${wrk_secs}s" --latency "http://127.0.0.1:$p/")
    keep "$mode,wrk${c}_rps" "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")" 1
    keep "$mode,wrk${c}_50" "$(wrk_ms "$out" 50%)" 0
    keep "$mode,wrk${c}_99" "$(wrk_ms "$out" 99%)" 0
    out=$("$bin/bench_peer" http "$p" "$c" "$wrk_secs")
    keep "$mode,http${c}_rps" "$(field "$out" rps)" 1
    keep "$mode,http${c}_99" "$(field "$out" p99_us)" 0
  done
  out=$(wrk -t4 -c64 -d"${wrk_secs}s" --latency "http://127.0.0.1:$p/1m")
  keep "$mode,big_rps" "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")" 1
  keep "$mode,big_99" "$(wrk_ms "$out" 99%)" 0
}

# The program, driven by bench/program.py on a coprocess: one command a line, one answer a line.
app_cmd() {
  local reply
  echo "$*" >&"$app_in"
  read -r reply <&"$app_out" || { echo "bench: the program's driver ended" >&2; return 1; }
  echo "$reply"
}
# Records the program's memory as PSS: the whole (program and its helper processes) and its own.
app_pss() {
  local out
  out=$(app_cmd pss)
  R[app,$1]=$(( $(field "$out" pss_kib) / 1024 ))
  R[app,${1}_own]=$(( $(field "$out" own_kib) / 1024 ))
  R[app,${1}_once]=$(( $(field "$out" unique_kib) / 1024 ))
  echo "bench: $1: $out" >&2
}
expect_success() {
  local out
  out=$(app_cmd "$@")
  [[ $out == success ]] || { echo "bench: $*: $out" >&2; return 1; }
}

stop_tunnel() {
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
}

"$bin/bench_peer" serve "$target" & pids+=($!)
wait_listen "$target"

coproc APP { exec python3 bench/program.py --program build/release/src/app/CVNTools \
  --local-port "${port[app]}" --target-port "$target"; }
app_in=${APP[1]} app_out=${APP[0]}
pids+=("$APP_PID")
read -r ready app_pid <&"$app_out"
[[ $ready == ready ]] || { echo "bench: the program did not start" >&2; exit 1; }
sleep "$rest"
app_pss rest
expect_success start
wait_listen "${port[app]}"
measure_memory app "$app_pid"

for mode in cvn ssh sshc; do
  start_tunnel "$mode"
  measure_memory "$mode" "$pid"
  stop_tunnel
done
# All three tunnels up at once, each in a fresh process, measured in turn within each round so
# that a busy spell on the machine hits every mode alike.
declare -A tunnel_pid
for mode in cvn ssh sshc; do
  start_tunnel "$mode"
  tunnel_pid[$mode]=$pid
done
for round in $(seq "$rounds"); do
  for mode in "${modes[@]}"; do measure_speed "$mode"; done
done
for mode in cvn ssh sshc; do
  pid=${tunnel_pid[$mode]}
  R[$mode,cpu]=$(cpu_secs "$pid") R[$mode,peak]=$(( $(hwm_kib "$pid") / 1024 ))
  stop_tunnel
done
# The program's CPU covers all its threads, its web view's processes are not counted.
R[app,cpu]=$(cpu_secs "$app_pid") R[app,peak]=$(( $(hwm_kib "$app_pid") / 1024 ))

# Growth over start and stop cycles of the one service, each figure after a rest.
expect_success stop
expect_success cycles $((cycles_a - 1))
sleep "$rest"
app_pss cycles_a
expect_success cycles $((cycles_b - cycles_a))
sleep "$rest"
app_pss cycles_b
# The floor: an empty page in the same window, measured the same way.
expect_success empty
sleep "$rest"
app_pss empty
echo quit >&"$app_in"
wait "$APP_PID" || true
app_in=""

rows=(
  "down|bulk download, MiB/s (1 GiB)" "up|bulk upload, MiB/s (1 GiB)"
  "rtt50|round trip 64 B, median us" "rtt99|round trip 64 B, p99 us"
  "conn_rps|new connection per request, req/s" "conn99|new connection per request, p99 us"
  "wrk64_rps|wrk 64 connections, req/s" "wrk64_50|wrk 64, p50 ms" "wrk64_99|wrk 64, p99 ms"
  "wrk256_rps|wrk 256 connections, req/s" "wrk256_50|wrk 256, p50 ms" "wrk256_99|wrk 256, p99 ms"
  "http64_rps|64 connections after start-up, req/s" "http64_99|64 after start-up, p99 us"
  "http256_rps|256 connections after start-up, req/s" "http256_99|256 after start-up, p99 us"
  "cpu|tunnel process CPU, s (all rounds above)" "peak|tunnel process peak RSS, MiB (same)"
  "idle|memory per idle connection, KiB (100 open)"
  "stall_a|RSS with 100 stalled readers after 2 s, MiB"
  "stall_b|RSS with 100 stalled readers after $((stall_secs + 2)) s, MiB"
  "big_rps|1 MiB file, 64 connections, req/s" "big_99|1 MiB file, 64 connections, p99 ms"
  "rest|program at rest, 3 services, PSS MiB (all)" "rest_own|same, its own process"
  "rest_once|same, all, each page once, MiB"
  "cycles_a|after $cycles_a starts/stops + ${rest} s, PSS MiB" "cycles_a_own|same, its own process"
  "cycles_a_once|same, all, each page once, MiB"
  "cycles_b|after $cycles_b starts/stops + ${rest} s, PSS MiB" "cycles_b_own|same, its own process"
  "cycles_b_once|same, all, each page once, MiB"
  "empty|empty page in the same window, PSS MiB" "empty_own|same, its own process"
  "empty_once|same, all, each page once, MiB"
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
printf '\nmachine: %s; %s CPUs, %s cores per socket, %s socket(s), %s; memory %s; %s; libssh %s; WebKitGTK %s\n' \
  "$(uname -r)" "$(lscpu | awk -F': +' '/^CPU\(s\)/ {print $2}')" \
  "$(lscpu | awk -F': +' '/^Core\(s\) per socket/ {print $2}')" \
  "$(lscpu | awk -F': +' '/^Socket\(s\)/ {print $2}')" "$(lscpu | awk -F': +' '/^Model name/ {print $2}')" \
  "$(free -h | awk '/^Mem:/ {print $2}')" "$(ssh -V 2>&1)" \
  "$(dpkg-query -W -f='${Version}' libssh-4 2>/dev/null)" \
  "$(dpkg-query -W -f='${Version}' libwebkit2gtk-4.1-0 2>/dev/null)"
