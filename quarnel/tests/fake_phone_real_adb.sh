#!/usr/bin/env bash
# Debian's adb server connects to the fake phone as to a phone on the network and runs
# `shell echo hi` on it, once with the shell protocol v2 and once without; then the adb
# program's own way of ending an input (a raw stream left open, or v2's close-stdin) gets every
# byte of a command that answers late and of a shell script ending in `exit`. Commands that
# read their input to the end end as they do on a phone: with v2, `adb shell CMD` passes the
# end of its input on as close-stdin; `adb exec-in` ends the raw stream, which closes it.
set -euo pipefail
adb=$1 python=$2 phone=$3
# Peers run under `setpriv --pdeathsig KILL`: they die with this script even when it is killed
# outright (a ctest time-out), where the EXIT trap does not run.
home=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home

# A free port for the server, outside the emulator range 5555-5585.
server_port=$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
setpriv --pdeathsig KILL "$adb" -P "$server_port" nodaemon server >"$home/server.log" 2>&1 &
pids+=($!)
# Waits that end only when something is wrong: 30 s times the patience setting.
patience=${SWEEPIO_TEST_PATIENCE:-1}
[[ $patience =~ ^[1-9][0-9]*$ ]] || patience=1
polls=$((300 * patience))  # of 0.1 s
long=$((30 * patience))    # seconds for an adb command that ends only when something is wrong
# No adb client may run before the server listens: a client that finds no server starts a
# daemon of its own on the port, which outlives this script.
for _ in $(seq "$polls"); do
  (exec 3<>"/dev/tcp/127.0.0.1/$server_port") 2>/dev/null && break
  sleep 0.1
done

check() {
  local features=$1 auth=$2
  local portfile
  portfile=$(mktemp -p "$home")
  setpriv --pdeathsig KILL "$python" "$phone" --port 0 --features "$features" --auth "$auth" \
    >"$portfile" 2>>"$home/phone.log" &
  pids+=($!)
  for _ in $(seq "$polls"); do [ -s "$portfile" ] && break; sleep 0.1; done
  local port
  port=$(cat "$portfile")
  "$adb" -P "$server_port" connect "127.0.0.1:$port" >/dev/null || true
  local out=""
  for _ in $(seq $((40 * patience))); do
    out=$(timeout $((10 * patience)) "$adb" -P "$server_port" -s "127.0.0.1:$port" shell echo hi 2>/dev/null || true)
    [ "$out" = "hi" ] && break
    sleep 0.25
  done
  if [ "$out" != "hi" ]; then
    echo "FAIL: features=$features auth=$auth printed '$out'"
    cat "$home/server.log" "$home/phone.log" || true
    exit 1
  fi
  local target=(-P "$server_port" -s "127.0.0.1:$port")
  local seq_bytes=108894  # seq 1 20000
  local got
  got=$(timeout "$long" "$adb" "${target[@]}" exec-out 'seq 1 20000' </dev/null | wc -c)
  if [ "$got" != "$seq_bytes" ]; then
    echo "FAIL: features=$features exec-out with an empty input gave $got bytes"
    exit 1
  fi
  got=$(printf 'seq 1 20000\nexit\n' | timeout "$long" "$adb" "${target[@]}" shell | wc -c)
  if [ "$got" != "$seq_bytes" ]; then
    echo "FAIL: features=$features a shell script ending in exit gave $got bytes"
    exit 1
  fi
  local file=/data/local/tmp/sweepio-exec-in
  got=$(seq 1 20000 | timeout "$long" "$adb" "${target[@]}" exec-in "cat > $file" && echo ended)
  if [ "$got" != "ended" ]; then
    echo "FAIL: features=$features exec-in 'cat > $file' did not end: '$got'"
    exit 1
  fi
  got=$(timeout "$long" "$adb" "${target[@]}" shell "stat -- '$file'" | grep -o 'Size: [0-9]*' || true)
  if [ "$got" != "Size: $seq_bytes" ]; then
    echo "FAIL: features=$features exec-in stored a file of '$got'"
    exit 1
  fi
  if [[ $features == *shell_v2* ]]; then
    got=$(seq 1 20000 | timeout "$long" "$adb" "${target[@]}" shell cat | wc -c)
    if [ "$got" != "$seq_bytes" ]; then
      echo "FAIL: features=$features 'seq 1 20000 | adb shell cat' gave $got bytes"
      exit 1
    fi
    got=$(printf 'b\nc\na\n' | timeout "$long" "$adb" "${target[@]}" shell sort | tr '\n' ' ')
    if [ "$got" != "a b c " ]; then
      echo "FAIL: features=$features 'adb shell sort' gave '$got'"
      exit 1
    fi
  fi
  echo "ok: features=$features auth=$auth"
}
check "shell_v2,cmd" none
check "cmd" none
check "shell_v2,cmd" verify
