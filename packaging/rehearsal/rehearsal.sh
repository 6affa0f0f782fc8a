#!/usr/bin/env bash
# The deployment rehearsal: hollowmere-server as a person runs it (TLS with a
# certificate of their own CA, the media worker, coturn beside it, later
# nginx in front), on an "internet" of Linux network namespaces, and the two
# partners' clients each at home behind a NAT router that never lets the
# homes meet directly. Every step is a check that says what went wrong.
#
#   HOLLOWMERE_BUILD_DIR           the built build folder the server's Debian package is made from
#   HOLLOWMERE_REHEARSAL_CLIENT    the client driver (client_driver.cpp)
#   HOLLOWMERE_REHEARSAL_UNTIL     stop after this step (people, certificate, video, audio, restart, restore, proxy)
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

for tool in ip nft turnserver nginx openssl ffprobe ss curl cpack apt-get dpkg-query; do
  command -v "$tool" >/dev/null ||
    { echo "rehearsal: $tool is missing; scripts/install-deps.sh installs it" >&2; exit 1; }
done

# The server as a person gets it: the hollowmere-server package made from the
# build folder, installed with apt from what this machine already has (so its
# declared dependencies are checked), and its installed programs run.
install_server() {
  local build=${HOLLOWMERE_BUILD_DIR:?the build folder the packages are made from}
  if dpkg-query -W -f='${Status}' hollowmere-server 2>/dev/null | grep -q "ok installed"; then
    fail "hollowmere-server is already installed here; the rehearsal installs and removes it itself." \
      "Remove it first: apt-get remove hollowmere-server"
  fi
  local started
  started=$(now_ms)
  bash "$packaging/build-packages.sh" "$build" "$work/debs" >"$work/packages.log" 2>&1 ||
    fail "the Debian packages could not be made: $(tail -n 5 "$work/packages.log")"
  local deb
  deb=$(ls "$work"/debs/hollowmere-server_*.deb 2>/dev/null | head -n1)
  [ -n "$deb" ] || fail "build-packages.sh made no hollowmere-server package"
  figure "the Debian packages made in $(since_ms "$started") ms"
  apt-get install -s "$deb" >"$work/apt-plan.log" 2>&1 ||
    fail "apt-get cannot install $(basename "$deb"): $(tail -n 5 "$work/apt-plan.log")"
  local others
  others=$(grep '^Inst ' "$work/apt-plan.log" | grep -v '^Inst hollowmere-server ' || true)
  [ -z "$others" ] ||
    fail "apt-get would download what the server package depends on ($(echo "$others" | cut -d' ' -f2 | tr '\n' ' '));" \
      "scripts/install-deps.sh installs the server's dependencies, or lacks one of them"
  # Whatever the package's installation makes and this machine did not have
  # goes again at the clean-up.
  getent passwd hollowmere >/dev/null || created_user=hollowmere
  getent group hollowmere >/dev/null || created_group=hollowmere
  local folder
  for folder in /var/lib/hollowmere /var/lib/hollowmere-backups /etc/hollowmere; do
    [ -e "$folder" ] || created_folders+=("$folder")
  done
  installed_package=hollowmere-server
  started=$(now_ms)
  apt-get install -y -o DPkg::Lock::Timeout=600 "$deb" >"$work/package.log" 2>&1 ||
    fail "the server package did not install: $(tail -n 5 "$work/package.log")"
  server_bin=/usr/bin/hollowmere-server
  [ -x "$server_bin" ] || fail "the package installed no $server_bin"
  [ -x /usr/bin/hollowmere-media-worker ] || fail "the package installed no /usr/bin/hollowmere-media-worker"
  getent passwd hollowmere >/dev/null || fail "the package made no hollowmere system user"
  ok "apt-get installed $(dpkg-query -W -f='${Package} ${Version}' hollowmere-server) in $(since_ms "$started") ms," \
    "nothing downloaded"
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
  printf 'subjectAltName=IP:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$server_ip" \
    >"$work/server.ext"
  make_server_certificate server
  # A renewal from the same CA, with a key of its own: what the server shows
  # when its certificate is replaced.
  make_server_certificate renewed
  mkdir -m 700 "$work/tls"
  present_certificate server
}

# make_server_certificate NAME: NAME.pem and NAME.key, signed by the CA.
make_server_certificate() {
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$work/$1.key" -out "$work/$1.csr" -subj "/CN=$server_ip" \
    >>"$work/openssl.log" 2>&1 || fail "openssl could not make the server's key"
  openssl x509 -req -in "$work/$1.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -days 2 -extfile "$work/server.ext" -out "$work/$1.pem" \
    >>"$work/openssl.log" 2>&1 || fail "openssl could not sign the server's certificate"
  chmod 600 "$work/$1.key"
}

# present_certificate NAME: the certificate the server is configured with
# (it reads it at start and on SIGHUP).
present_certificate() {
  cp "$work/$1.pem" "$work/tls/server.pem"
  cp "$work/$1.key" "$work/tls/server.key"
}

# fingerprint_of NAME: SHA-256 of NAME.pem as openssl prints it (AA:BB:…).
fingerprint_of() {
  openssl x509 -in "$work/$1.pem" -noout -fingerprint -sha256 | sed 's/.*=//'
}

# The fingerprint the server logged for the certificate it serves.
logged_fingerprint() {
  sed -n 's/.*TLS certificate[a-z ]*: .* (SHA-256 \([0-9A-F:]*\)).*/\1/p' "$work/$current_server.log" | tail -n 1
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
    direct) listen=(--listen "$server_ip" --port 8443 --tls-cert "$work/tls/server.pem" --tls-key "$work/tls/server.key") ;;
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
  install_server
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
  server_said "Call recording: on (/usr/bin/hollowmere-media-worker)" ||
    fail "the server does not run the installed media worker: $(grep 'Call recording' "$work/server.log")"
  ok "the installed server listens at $server_url with its installed media worker, STUN and TURN"
  [ "$(logged_fingerprint)" = "$(fingerprint_of server)" ] ||
    fail "the server logged the certificate SHA-256 $(logged_fingerprint), openssl says $(fingerprint_of server)"
  ok "the server's log names its certificate's SHA-256, as openssl computes it"
  local i
  for i in 1 2; do
    ip netns exec "${ns_home[$i]}" curl -s --cacert "$work/ca.pem" "$server_url/api/me" | grep -q '"error"' ||
      fail "home $i does not reach the server over HTTPS with the CA's certificate"
  done
  ok "both homes reach the server through their NAT, and its certificate checks out against the CA"
  local setup_code
  setup_code=$(sed -n 's/.*Setup code for the first account (one use): \([A-Z0-9-]*\).*/\1/p' "$work/server.log" | head -n1)
  [ -n "$setup_code" ] || fail "the server printed no setup code"

  # Ann's computer trusts the CA through SSL_CERT_FILE; Ben's trusts nothing
  # beyond the system and decides on the certificate when he signs in.
  start_driver 1 environment
  start_driver 2 none
  check "Ann creates the first account with the setup code, over HTTPS from home 1" \
    1 60 signup "$server_url" "${email[1]}" "$password" "$setup_code" Ann
  user_id[1]=$(value user)
  check "Ann makes an invitation" 1 30 invite
  local invitation
  invitation=$(value code)
  ask 2 60 signup "$server_url" "${email[2]}" "$password" "$invitation" Ben
  case "$reply" in
    "fail signing in failed: This computer does not trust your server’s certificate."*) ;;
    *) fail "Ben's first sign-in, trusting nothing, should be refused for the certificate; it answered: $reply" ;;
  esac
  ok "Ben's first sign-in is refused: ${reply#fail signing in failed: }"
  check "the sign-in offers the refused certificate's fingerprint" 2 10 refused
  [ "$(value changed)" = 0 ] || fail "the refusal calls the certificate changed, though Ben never trusted one"
  [ "$(value fingerprint)" = "$(logged_fingerprint)" ] ||
    fail "the client shows the fingerprint $(value fingerprint), the server's log $(logged_fingerprint)"
  ok "the fingerprint Ben is shown is the one in the server's log"
  check "Ben trusts exactly that certificate" 2 10 trust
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

# The server shows a renewed certificate: the home that trusts the CA goes
# on; the home that trusted the old certificate refuses it and says so, and
# connects again on its own once the old certificate is back.
step_certificate() {
  say "== a replaced certificate"
  local seen1 seen2
  count_reconnections
  stop_server
  present_certificate renewed
  start_server server-renewed direct "$work/data"
  [ "$(logged_fingerprint)" = "$(fingerprint_of renewed)" ] || fail "the server does not show the renewed certificate"
  ok "the server restarted with a renewed certificate from the same CA"
  check "Ann's client, trusting the CA, reconnects to it" 1 120 reconnected $((seen1 + 1)) 120
  check "Ben's client, which trusted the old certificate, refuses the new one" 2 120 refusal 120
  ok "Ben's client says: ${reply#ok shown=1 }"
  ask 2 10 connected 1
  case "$reply" in
    fail*) ;;
    *) fail "Ben's client connected with a certificate he never trusted" ;;
  esac
  present_certificate server
  kill -HUP "${pid_of[$current_server]}"
  wait_for 60 "the server did not take up its first certificate again on SIGHUP" \
    eval '[ "$(logged_fingerprint)" = "$(fingerprint_of server)" ]'
  ok "the server shows its first certificate again (SIGHUP)"
  check "Ben's client connects again on its own" 2 180 reconnected $((seen2 + 1)) 180
  ask 2 10 error
  check "Ann's client stayed connected" 1 10 connected 10
  soft no_errors "the replaced certificate"
}

source "$here/calls.sh"
source "$here/operation.sh"

declare -A user_id=()
name=([1]=Ann [2]=Ben)
hello="" answer_text="" file_sha="" file_id="" video_call="" audio_call="" transcribed_call=""
trusted_proxy=()

steps=(people certificate video audio restart restore proxy)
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
