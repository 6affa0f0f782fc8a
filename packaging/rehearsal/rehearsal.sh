#!/usr/bin/env bash
# The deployment rehearsal: hollowmere-server as a person runs it (TLS with a
# certificate of their own CA, the media worker, coturn beside it, later
# nginx in front), on an "internet" of Linux network namespaces, and the two
# partners' clients each at home behind a NAT router that never lets the
# homes meet directly. Every step is a check that says what went wrong.
#
#   HOLLOWMERE_SERVER_BIN          the server binary (the build tree's)
#   HOLLOWMERE_REHEARSAL_CLIENT    the client driver (client_driver.cpp)
#   HOLLOWMERE_REHEARSAL_UNTIL     stop after this step (people, video, audio, restart, restore, proxy)
#   HOLLOWMERE_REHEARSAL_KEEP      keep the run's folder (logs, data, certificates) for a look afterwards
#
# Needs root (network namespaces, nftables); anyone else gets a skip (77).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
packaging=$(dirname "$here")

if [ "$(id -u)" -ne 0 ]; then
  echo "rehearsal: skipped: it builds network namespaces and NAT with nftables, which needs root" \
    "(run scripts/test.sh as root)"
  exit 77
fi

# Where the server comes from: "build" runs the build tree's binaries,
# "package" installs the hollowmere-server package given in
# HOLLOWMERE_SERVER_PACKAGE and runs the installed binary.
server_from=build
# How the clients learn the throw-away CA: "driver" hands the CA file to the
# client driver, which adds it to the process's trusted authorities;
# "environment" sets SSL_CERT_FILE for the client library to read.
ca_trust=driver

relay_min_port=40000
relay_max_port=40199
source "$here/lib.sh"

client_bin=${HOLLOWMERE_REHEARSAL_CLIENT:?the client driver, hollowmere-rehearsal-client}
until_step=${HOLLOWMERE_REHEARSAL_UNTIL:-}
turn_secret=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
password="a-long-rehearsal-password"
email=([1]=ann@example.org [2]=ben@example.org)
server_url="https://$server_ip:8443"
current_server=""

for tool in ip nft turnserver nginx openssl ffprobe ss curl; do
  command -v "$tool" >/dev/null ||
    { echo "rehearsal: $tool is missing; scripts/install-deps.sh installs it" >&2; exit 1; }
done

use_server() {
  case "$server_from" in
    build) server_bin=${HOLLOWMERE_SERVER_BIN:?the server binary} ;;
    package)
      # A package this run installs is removed with the rest of the run.
      dpkg-query -W hollowmere-server >/dev/null 2>&1 || installed_package=hollowmere-server
      apt-get install -y --no-install-recommends "${HOLLOWMERE_SERVER_PACKAGE:?the hollowmere-server .deb}" \
        >"$work/package.log" 2>&1 || fail "the server package did not install"
      server_bin=/usr/bin/hollowmere-server
      ;;
  esac
  [ -x "$server_bin" ] || fail "no server binary at $server_bin"
}

work=$(mktemp -d /tmp/hollowmere-rehearsal.XXXXXX)
chmod 700 "$work"
trap cleanup EXIT
trap 'exit 130' INT TERM
trap '' PIPE
# ctest ends an overrunning test with SIGKILL, which leaves no chance to
# clean up: the rehearsal ends itself before that (the test's TIMEOUT is 900).
(
  trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
  sleep "${HOLLOWMERE_REHEARSAL_LIMIT:-840}" &
  sleeper=$!
  wait "$sleeper"
  echo "rehearsal: over its time limit of ${HOLLOWMERE_REHEARSAL_LIMIT:-840} s" >&2
  kill -TERM $$
) &
pid_of[watchdog]=$!

# ---------------------------------------------------------------- the server's side

make_certificates() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -keyout "$work/ca.key" -out "$work/ca.pem" -subj "/CN=Hollowmere rehearsal CA $run_id" \
    >"$work/openssl.log" 2>&1 || fail "openssl could not make the CA"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=$server_ip" \
    >>"$work/openssl.log" 2>&1 || fail "openssl could not make the server's key"
  printf 'subjectAltName=IP:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$server_ip" \
    >"$work/server.ext"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -days 2 -extfile "$work/server.ext" -out "$work/server.pem" \
    >>"$work/openssl.log" 2>&1 || fail "openssl could not sign the server's certificate"
  chmod 600 "$work"/*.key
}

# coturn with the configuration a server host gets (packaging/turnserver.conf),
# given this run's secret and certificate and kept to the server's address.
start_coturn() {
  sed -e "s|^static-auth-secret=.*|static-auth-secret=$turn_secret|" -e "/^min-port=/d" -e "/^max-port=/d" \
    -e "s|^cert=.*|cert=$work/server.pem|" -e "s|^pkey=.*|pkey=$work/server.key|" \
    "$packaging/turnserver.conf" >"$work/turnserver.conf"
  cat >>"$work/turnserver.conf" <<EOF
listening-ip=$server_ip
relay-ip=$server_ip
min-port=$relay_min_port
max-port=$relay_max_port
pidfile=$work/turnserver.pid
userdb=$work/turndb
log-file=stdout
simple-log
verbose
EOF
  chmod 600 "$work/turnserver.conf"
  start_in "$ns_srv" coturn turnserver -c "$work/turnserver.conf"
  wait_for 30 "coturn did not start listening on UDP 3478" \
    eval 'running coturn && ip netns exec "$ns_srv" ss -Hlun "sport = :3478" | grep -q .'
}

# start_server NAME direct|proxied DATA-FOLDER
start_server() {
  local name=$1 mode=$2 data=$3
  local -a listen
  case "$mode" in
    direct) listen=(--listen "$server_ip" --port 8443 --tls-cert "$work/server.pem" --tls-key "$work/server.key") ;;
    proxied) listen=(--listen 127.0.0.1 --port 8787 "${trusted_proxy[@]}") ;;
  esac
  start_in "$ns_srv" "$name" env HOLLOWMERE_TURN_SECRET="$turn_secret" \
    "$server_bin" --data-dir "$data" "${listen[@]}" --ice-address "$server_ip" \
    --stun-url "stun:$server_ip:3478" --turn-url "turn:$server_ip:3478?transport=udp"
  current_server=$name
  wait_for 90 "the server did not start listening" \
    eval 'running "$current_server" || fail "the server stopped while starting"; grep -qs "Listening on" "$work/$current_server.log"'
}

# stop_server: SIGTERM, as systemd stops it; it must end by itself, cleanly.
stop_server() {
  stop "$current_server"
  stopped_cleanly
}
stopped_cleanly() {
  [ "$stopped_status" -eq 0 ] ||
    fail "the server did not stop cleanly on SIGTERM (exit status $stopped_status; 134 is an abort, 139 a crash)"
}

server_said() { grep -qs -- "$1" "$work/$current_server.log"; }

# ---------------------------------------------------------------- steps

step_people() {
  say "== topology, TLS, coturn, the server, the two partners"
  use_server
  build_topology
  # A connection to the other home's router must time out (dropped), not be
  # refused (reached).
  local status=0
  ip netns exec "${ns_home[1]}" curl -s --connect-timeout 3 "http://${router_ip[2]}:9/" >/dev/null 2>&1 || status=$?
  [ "$status" -eq 28 ] || fail "home 1 reaches home 2's router directly (curl said $status); the internet should drop it"
  ok "the internet drops whatever goes from one home to the other"

  make_certificates
  start_coturn
  ok "coturn listens at $server_ip:3478 with use-auth-secret"
  mkdir -m 700 "$work/data"
  start_server server direct "$work/data"
  server_said "Call recording: on" || fail "the server does not record calls: $(grep 'Call recording' "$work/server.log")"
  server_said "Transcription: on" || fail "the server does not transcribe: $(grep 'Transcription' "$work/server.log")"
  server_said "TURN server: turn:$server_ip" || fail "the server did not take the TURN relay"
  server_said "Test mode" && fail "the server runs in test mode"
  ok "the server listens at $server_url with its media worker, STUN and TURN"
  local i
  for i in 1 2; do
    ip netns exec "${ns_home[$i]}" curl -s --cacert "$work/ca.pem" "$server_url/api/me" | grep -q '"error"' ||
      fail "home $i does not reach the server over HTTPS with the CA's certificate"
  done
  ok "both homes reach the server through their NAT, and its certificate checks out against the CA"
  local setup_code
  setup_code=$(sed -n 's/.*Setup code for the first account (one use): \([A-Z0-9-]*\).*/\1/p' "$work/server.log" | head -n1)
  [ -n "$setup_code" ] || fail "the server printed no setup code"

  start_driver 1
  start_driver 2
  check "Ann creates the first account with the setup code, over HTTPS from home 1" \
    1 60 signup "$server_url" "${email[1]}" "$password" "$setup_code" Ann
  user_id[1]=$(value user)
  check "Ann makes an invitation" 1 30 invite
  local invitation
  invitation=$(value code)
  check "Ben creates his account with the invitation, from home 2" \
    2 60 signup "$server_url" "${email[2]}" "$password" "$invitation" Ben
  user_id[2]=$(value user)

  hello="Hello from home one $run_id"
  answer_text="Hello back from home two $run_id"
  check "Ann sends a message" 1 30 send "$hello"
  check "Ben sees Ann's message arrive live" 2 30 expect 30 "$hello"
  check "Ben answers" 2 30 send "$answer_text"
  check "Ann sees Ben's answer arrive live" 1 30 expect 30 "$answer_text"

  head -c 300000 /dev/urandom >"$work/shared-file.bin"
  file_sha=$(sha256sum "$work/shared-file.bin" | cut -d' ' -f1)
  check "Ann shares a file" 1 120 attach "$work/shared-file.bin"
  file_id=$(value file)
  check "Ben downloads the file" 2 120 file-sha "$file_id"
  [ "$(value sha256)" = "$file_sha" ] || fail "the file Ben downloaded is not the file Ann shared"
  ok "the file arrives unchanged"
  soft no_errors "accounts and messages"
}

source "$here/calls.sh"
source "$here/operation.sh"

declare -A user_id=()
name=([1]=Ann [2]=Ben)
hello="" answer_text="" file_sha="" file_id="" video_call="" audio_call="" transcribed_call=""
trusted_proxy=()

steps=(people video audio restart restore proxy)
for step in "${steps[@]}"; do
  "step_$step"
  [ "$step" = "$until_step" ] && break
done
if [ ${#faults[@]} -gt 0 ]; then
  say ""
  say "FAILED: ${#faults[@]} checks found faults:"
  printf '  - %s\n' "${faults[@]}"
  show_logs
  exit 1
fi
say "rehearsal: every check passed"
