#!/usr/bin/env bash
# make run's script (scripts/run-local) prints the URL that larimowin actually serves: the
# port a saved config.toml names, the one -local names, and the kernel's pick for port 0.
# Each case runs in its own copy of the build layout, so config.toml is the case's own.
# Usage: run_local_test.sh LARIMOWIN LARIMO_SERVICE RUN_LOCAL
set -euo pipefail
LARIMOWIN=$1
SERVICE=$2
SCRIPT=$3
SETSID=$(command -v setsid)
T=$(mktemp -d)
PID=
cleanup() {
  if [[ -n $PID ]]; then kill -- -"$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$T"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# run_case NAME CONFIG_LOCAL_ADDR WANT_PORT ARGS...: WANT_PORT "any" takes any port but 0.
run_case() {
  local name=$1 config=$2 want=$3
  shift 3
  local dir=$T/$name
  mkdir -p "$dir/build/src/cmd/larimowin" "$dir/build/testing/service" "$dir/home" "$dir/bin"
  # Only the tools the script needs: no browser opener, so nothing pops up.
  local tool
  for tool in bash env dirname seq grep sed mktemp cat rm sleep; do
    ln -s "$(command -v "$tool")" "$dir/bin/$tool"
  done
  cp "$LARIMOWIN" "$dir/build/src/cmd/larimowin/larimowin"
  ln -s "$SERVICE" "$dir/build/testing/service/larimo-service"
  if [[ -n $config ]]; then
    printf 'localAddr = "%s"\n' "$config" >"$dir/build/src/cmd/larimowin/config.toml"
  fi
  mkfifo "$dir/out"
  HOME=$dir/home LARIMO_BUILD=$dir/build PATH=$dir/bin "$SETSID" "$SCRIPT" "$@" >"$dir/out" 2>&1 &
  PID=$!
  exec 3<"$dir/out"
  local line url=
  while IFS= read -r -t 60 line <&3; do
    if [[ $line =~ ^local\ URL:\ +(http://[^ ]+)$ ]]; then
      url=${BASH_REMATCH[1]}
      break
    fi
  done
  if [[ -z $url ]]; then
    echo "FAIL $name: no local URL line"
    return 1
  fi
  local port=${url#http://127.0.0.1:}
  port=${port%/}
  if [[ $want == any ]]; then
    [[ $port =~ ^[1-9][0-9]*$ ]] || { echo "FAIL $name: $url"; return 1; }
  else
    [[ $port == "$want" ]] || { echo "FAIL $name: $url, want port $want"; return 1; }
  fi
  # Something answers HTTP there.
  exec 4<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET / HTTP/1.0\r\n\r\n' >&4
  local status
  IFS= read -r -t 10 status <&4 || true
  exec 4<&-
  [[ $status == HTTP/1.1\ * ]] || { echo "FAIL $name: $url answered '$status'"; return 1; }
  exec 3<&-
  kill -- -"$PID" 2>/dev/null || true
  wait "$PID" 2>/dev/null || true
  PID=
  echo "ok $name: $url"
}

P1=$(free_port)
run_case config "127.0.0.1:$P1" "$P1"
P2=$(free_port)
run_case flag "127.0.0.1:$P1" "$P2" -local "127.0.0.1:$P2"
run_case kernel "" any -local 127.0.0.1:0
