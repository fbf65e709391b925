#!/usr/bin/env bash
# The demo: a simulated reader, a simulated gateway driving a scenario, and the agent between
# them. Ends by itself; every process it started is stopped on the way out.
set -euo pipefail
cd "$(dirname "$0")/../.."

BIN="${RFID_BIN:-build/bin}"
LOGS=demo-logs
mkdir -p "$LOGS"
rm -f "$LOGS"/*.log "$LOGS"/*.jsonl

# A fresh token for this run, handed over through the environment only.
GATEWAY_SIM_TOKEN="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
export GATEWAY_SIM_TOKEN
AGENT_ID=demo-agent
DEMO_EPC=E20000172211E0E0ABCD0001   # holds 0xE0 bytes, which the reader link must frame right

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for port in 9000 9090; do
  if ! port_free "$port"; then
    echo "Port $port on 127.0.0.1 is in use; stop what listens there and run the demo again." >&2
    exit 1
  fi
done

echo "==> 1/5 reader-sim on 127.0.0.1:9000: 30 tags, one ($DEMO_EPC) with 0xE0 bytes in its EPC"
"$BIN/reader-sim" --address 127.0.0.1 --port 9000 --tags 29 --epc "$DEMO_EPC" --rate 20 \
  >"$LOGS/reader-sim.log" 2>&1 &
pids+=($!)

echo "==> 2/5 gateway-sim on 127.0.0.1:9090 with tools/demo/scenario.json"
"$BIN/gateway-sim" --address 127.0.0.1 --port 9090 --id "$AGENT_ID" \
  --scenario tools/demo/scenario.json >"$LOGS/gateway.jsonl" 2>"$LOGS/gateway-sim.log" &
gateway_pid=$!
pids+=("$gateway_pid")

for _ in $(seq 50); do port_free 9090 || break; sleep 0.1; done

echo "==> 3/5 rfid-agent --id $AGENT_ID --gateway 127.0.0.1:9090 --debug, its token in RFID_TOKEN"
RFID_TOKEN="$GATEWAY_SIM_TOKEN" "$BIN/rfid-agent" --id "$AGENT_ID" --gateway 127.0.0.1:9090 \
  --debug >"$LOGS/agent.log" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")

echo "==> 4/5 the gateway's view: >> what it sent, << what the agent reported (a scan window in one line)"
tail -n +1 -f "$LOGS/gateway.jsonl" --pid "$gateway_pid" | DEMO_EPC="$DEMO_EPC" tools/demo/show_events.sh &
viewer_pid=$!

# The scenario's last action is "disconnect"; a minute and a half is far more than it needs.
finished=false
for _ in $(seq 900); do
  if grep -q '"action_response".*"name":"disconnect"' "$LOGS/gateway.jsonl"; then
    finished=true
    break
  fi
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
$finished || echo "The scenario did not finish; see $LOGS/ for what happened." >&2

kill -TERM "$agent_pid" 2>/dev/null || true
status=0
wait "$agent_pid" || status=$?
kill -TERM "$gateway_pid" 2>/dev/null || true
wait "$viewer_pid" 2>/dev/null || true
echo "==> 5/5 stopped the agent with SIGTERM: status $status, its last line: $(tail -n 1 "$LOGS/agent.log" | cut -f 2-)"
echo "Logs in $LOGS/: agent.log, gateway.jsonl (every message the gateway got), reader-sim.log, gateway-sim.log"
[ "$status" -eq 0 ] && $finished
