#!/usr/bin/env bash
# Follows the TLS recipe as written: the README quotes the openssl commands of the shipped
# script, and the README, the manual page and the example configuration give the same
# agent.yaml lines and drop-in; the script's certificates, laid out as the recipe says (paths
# under a scratch root, the credential copied where systemd would hand it over), take the agent
# to gateway-sim over mutual TLS, dialling 127.0.0.1 without gateway-server-name.
# usage: tls_recipe_test.sh BUILD_DIR SCRATCH CONFIG_DIR MAN1_DIR README SCRIPT AGENT GATEWAY_SIM
set -euo pipefail
build=$1 root=$2 confdir=$3 man1=$4 readme=$5 script=$6 agent=$7 gateway_sim=$8

if ! command -v openssl >/dev/null; then
  echo "SKIP: openssl is not installed (Debian package openssl)" >&2
  exit 77
fi

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

rm -rf "$root"
DESTDIR="$root/install" cmake --install "$build" --component agent >/dev/null
config="$root/install$confdir/agent.yaml"
readme_text=$(sed 's/^   //' "$readme")

# The README quotes the script's commands, from the first openssl to the clean-up.
commands=$(sed -n '/^openssl/,/^rm -f/p' "$script")
[ -n "$commands" ] || fail "no openssl commands in $script"
[[ "$readme_text" == *"$commands"* ]] || fail "the README does not quote the commands of $script"

# The same agent.yaml lines and drop-in everywhere: the example configuration's TLS keys as
# comments, the README's and the manual page's blocks.
tls_lines=$(sed -n 's/^# \(gateway-\(tls\|ca\|cert\|key\): .*\)$/\1/p' "$config")
[ "$(wc -l <<<"$tls_lines")" -eq 4 ] || fail "agent.yaml does not show the four TLS keys: '$tls_lines'"
credential="LoadCredential=gateway-key:$confdir/client.key"
grep -qF "#   $credential" "$config" || fail "agent.yaml does not show the drop-in's $credential"
page=""
if command -v man >/dev/null; then
  page=$(MANWIDTH=200 LC_ALL=C.UTF-8 man -l "$root/install$man1/rfid-agent.1.gz" 2>/dev/null |
    col -bx | sed 's/^ *//')
fi
# The README names the package's paths (the configuration in /etc/rfid-agent).
while read -r line; do
  grep -qxF "${line//$confdir\//\/etc\/rfid-agent\/}" <<<"$readme_text" ||
    fail "the README lacks the line '$line'"
  [ -z "$page" ] || grep -qxF "$line" <<<"$page" || fail "the manual page lacks the line '$line'"
done <<<"$tls_lines"$'\n'"$credential"$'\n'"mkdir -p /etc/systemd/system/rfid-agent.service.d"

# The recipe's certificates, for a gateway on 127.0.0.1.
mkdir -p "$root/pki"
(cd "$root/pki" && GATEWAY_NAME=gateway.test GATEWAY_IP=127.0.0.1 sh "$script") \
  >"$root/openssl.log" 2>&1 || { cat "$root/openssl.log" >&2; echo "FAIL: $script" >&2; exit 1; }
# Where the recipe puts them, with its modes; the key as systemd hands it over.
etc="$root$confdir" credentials="$root/run/credentials/rfid-agent.service"
mkdir -p "$etc" "$credentials"
install -m 0644 "$root/pki/gateway-ca.pem" "$root/pki/client.pem" "$etc/"
install -m 0600 "$root/pki/client.key" "$etc/"
install -m 0400 "$etc/client.key" "$credentials/gateway-key"

pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT
# Waits until the file holds the text, for at most 10 s.
wait_for() {
  local file=$1 text=$2 tries=100
  until grep -qF -- "$text" "$file" 2>/dev/null; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] || return 1
    sleep 0.1
  done
}

token=tls-recipe-token
GATEWAY_SIM_TOKEN=$token "$gateway_sim" --port 0 --id tls-agent --tls-cert "$root/pki/gateway.pem" \
  --tls-key "$root/pki/gateway.key" --tls-client-ca "$root/pki/gateway-ca.pem" >"$root/gateway.log" 2>&1 &
pids+=($!)
wait_for "$root/gateway.log" '"listening"' || { cat "$root/gateway.log" >&2; exit 1; }
port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$root/gateway.log" | head -n1)

mkdir -p "$root/agent"
{
  echo "id: tls-agent"
  echo "gateway: 127.0.0.1:$port"
  sed -e "s|$confdir/|$etc/|" -e "s|/run/credentials/rfid-agent.service/|$credentials/|" <<<"$tls_lines"
} >"$root/agent/agent.yaml"
env -i PATH="$PATH" RFID_TOKEN=$token "$agent" --config-file "$root/agent/agent.yaml" \
  >"$root/agent.log" 2>&1 &
agent_pid=$!
pids+=($agent_pid)
# The agent's greeting on the command stream: it reached the gateway over mutual TLS.
if ! wait_for "$root/gateway.log" '"ack"'; then
  fail "the agent did not reach gateway-sim over TLS"
  cat "$root/agent/agent.yaml" "$root/agent.log" "$root/gateway.log" >&2
fi
kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
[ $status -eq 0 ] || fail "the agent ended with status $status"
! grep -qF "$token" "$root/agent.log" || fail "the agent wrote its token"

[ $failures -eq 0 ] || exit 1
echo "TLS recipe: the documented commands and files take the agent to a mutual-TLS gateway"
