# The rehearsal's machinery: a made-up internet of network namespaces, the
# processes started in it (each remembered by its PID), the two partners'
# client drivers and the checks. Sourced by rehearsal.sh.

# Names unique to this run, so a rehearsal beside another never meets it.
run_id=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
prefix="hmr$run_id"
work=""
installed_package=""
created_user="" created_group=""
created_folders=()
namespaces=()
declare -A pid_of=() driver_fd=() driver_seen=()

server_ip=203.0.113.10
router_ip=([1]=203.0.113.21 [2]=203.0.113.22)
home_net=([1]=192.168.1 [2]=192.168.2)
ns_inet="$prefix-inet"
ns_srv="$prefix-srv"
ns_router=([1]="$prefix-r1" [2]="$prefix-r2")
ns_home=([1]="$prefix-h1" [2]="$prefix-h2")

started_at=$(date +%s%N)

say() { printf '%s\n' "$*"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
since_ms() { echo $(($(now_ms) - $1)); }

# The last lines of every log, so a failure shows what each part said.
show_logs() {
  [ -n "$work" ] && [ -d "$work" ] || return 0
  local log
  for log in "$work"/*.log; do
    [ -f "$log" ] || continue
    say "----- last lines of $(basename "$log")"
    tail -n 40 "$log" | cut -c1-400
  done
}

faults=()
soft_mode=0

# fail WHAT: the rehearsal stops here with the logs; inside `soft` the fault
# is only recorded, and the rehearsal goes on.
fail() {
  if [ "$soft_mode" = 1 ]; then
    say "  FAULT $*"
    faults+=("$*")
    return 1
  fi
  say ""
  say "FAILED: $*"
  show_logs
  exit 1
}

# soft COMMAND…: for a check that later steps do not build on.
soft() {
  soft_mode=1
  "$@" || true
  soft_mode=0
}

# known_fault WHY COMMAND…: a check that fails for a fault of the product
# that is known and reported; it is shown, not counted. Once it passes, the
# marker has to go, and until then the passing check counts as a fault.
known_fault() {
  local why=$1
  shift
  local before=${#faults[@]}
  soft_mode=1
  "$@" >/dev/null || true
  soft_mode=0
  if [ ${#faults[@]} -gt $before ]; then
    say "  known fault: ${faults[-1]} ($why)"
    unset 'faults[-1]'
  else
    soft fail "a check marked as a known fault passes now; remove the marker: $*"
  fi
}

ok() { say "  ok    $*"; }
figure() { say "  figure $*"; }

# ---------------------------------------------------------------- processes

# start_in NAMESPACE NAME COMMAND…: runs COMMAND in the namespace with its
# output in NAME.log; its PID is remembered for the clean-up.
start_in() {
  local ns=$1 name=$2
  shift 2
  ip netns exec "$ns" "$@" >"$work/$name.log" 2>&1 &
  pid_of[$name]=$!
}

# stop NAME: ends a process started by start_in, by its PID, and reaps it;
# its exit status is left in $stopped_status.
stop() {
  local name=$1 pid=${pid_of[$1]:-}
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  local waited=0
  while kill -0 "$pid" 2>/dev/null && [ $waited -lt 300 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill -KILL "$pid" 2>/dev/null || true
  stopped_status=0
  wait "$pid" 2>/dev/null || stopped_status=$?
  unset "pid_of[$name]"
}

running() { [ -n "${pid_of[$1]:-}" ] && kill -0 "${pid_of[$1]}" 2>/dev/null; }

# wait_for LIMIT-SECONDS WHAT COMMAND…: polls COMMAND until it succeeds.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local deadline=$(($(date +%s) + limit))
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || { fail "$what (not within $limit s)"; return 1; }
    sleep 0.2
  done
}

cleanup() {
  local status=$?
  set +e
  trap - EXIT INT TERM
  local name
  for name in "${!driver_fd[@]}"; do
    exec {driver_fd[$name]}>&- 2>/dev/null
  done
  # Only processes that are still children of this shell: a PID of one that
  # ended may belong to someone else by now.
  local pid mine=()
  for pid in "${pid_of[@]}"; do
    [ "$(ps -o ppid= -p "$pid" 2>/dev/null | tr -d ' ')" = "$$" ] && mine+=("$pid")
  done
  for pid in "${mine[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${mine[@]}"; do
    local waited=0
    while kill -0 "$pid" 2>/dev/null && [ $waited -lt 100 ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  # Whatever our processes started themselves (the media worker, nginx's
  # workers) lives in our namespaces and ends with them.
  local ns
  for ns in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  done
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  if [ -n "$installed_package" ]; then
    apt-get purge -y -o DPkg::Lock::Timeout=600 "$installed_package" >"${work:-/tmp}/purge.log" 2>&1 ||
      dpkg --purge "$installed_package" >>"${work:-/tmp}/purge.log" 2>&1
    dpkg-query -W -f='${Status}' "$installed_package" 2>/dev/null | grep -q "ok installed" &&
      say "rehearsal: $installed_package could not be removed: $(tail -n 3 "${work:-/tmp}/purge.log")"
  fi
  # The package keeps its user and folders on purge (they hold a workspace);
  # these were made for this run alone.
  [ -n "$created_user" ] && deluser --system --quiet "$created_user" >/dev/null 2>&1
  [ -n "$created_group" ] && getent group "$created_group" >/dev/null && delgroup --system --quiet "$created_group" >/dev/null 2>&1
  local folder
  for folder in "${created_folders[@]}"; do rm -rf "$folder"; done
  [ -n "$work" ] && [ -z "${HOLLOWMERE_REHEARSAL_KEEP:-}" ] && rm -rf "$work"
  say "rehearsal: $(($(since_ms $((started_at / 1000000))) / 1000)) s in all"
  exit $status
}

# ---------------------------------------------------------------- topology

add_namespace() {
  ip netns add "$1" || fail "could not create the network namespace $1"
  namespaces+=("$1")
  ip -n "$1" link set lo up
}

# An "internet" bridge in a namespace of its own; the server's host on it;
# two homes, each a NAT router with a public address and a computer behind
# it. Nothing is connected to the machine's own network.
build_topology() {
  local ns
  for ns in "$ns_inet" "$ns_srv" "${ns_router[1]}" "${ns_router[2]}" "${ns_home[1]}" "${ns_home[2]}"; do
    add_namespace "$ns"
  done
  ip -n "$ns_inet" link add internet type bridge
  ip -n "$ns_inet" link set internet up

  ip -n "$ns_srv" link add eth0 type veth peer name server netns "$ns_inet"
  ip -n "$ns_inet" link set server master internet up
  ip -n "$ns_srv" addr add "$server_ip/24" dev eth0
  ip -n "$ns_srv" link set eth0 up

  local i
  for i in 1 2; do
    local router=${ns_router[$i]} home=${ns_home[$i]} net=${home_net[$i]}
    ip -n "$router" link add wan type veth peer name "router$i" netns "$ns_inet"
    ip -n "$ns_inet" link set "router$i" master internet up
    ip -n "$router" addr add "${router_ip[$i]}/24" dev wan
    ip -n "$router" link set wan up
    ip -n "$router" link add lan type veth peer name eth0 netns "$home"
    ip -n "$router" addr add "$net.1/24" dev lan
    ip -n "$router" link set lan up
    ip -n "$home" addr add "$net.2/24" dev eth0
    ip -n "$home" link set eth0 up
    ip -n "$home" route add default via "$net.1"
    ip netns exec "$router" sysctl -qw net.ipv4.ip_forward=1
    ip netns exec "$router" nft -f - <<EOF || fail "nftables refused the NAT of home $i"
table ip home_nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" masquerade
  }
}
EOF
  done

  # The two homes never reach each other directly; the relay's traffic is
  # counted where it leaves the server's host.
  ip netns exec "$ns_inet" nft -f - <<EOF || fail "nftables refused the internet's filter"
table bridge internet {
  chain forward {
    type filter hook forward priority filter; policy accept;
    ip saddr ${router_ip[1]} ip daddr ${router_ip[2]} counter drop
    ip saddr ${router_ip[2]} ip daddr ${router_ip[1]} counter drop
  }
}
EOF
  local coturn_ports="{ 3478, $relay_min_port-$relay_max_port }"
  ip netns exec "$ns_srv" nft -f - <<EOF || fail "nftables refused the relay counters"
table ip relay {
  chain input {
    type filter hook input priority filter; policy accept;
    ip saddr ${router_ip[1]} udp dport $coturn_ports counter
    ip saddr ${router_ip[2]} udp dport $coturn_ports counter
  }
  chain output {
    type filter hook output priority filter; policy accept;
    ip daddr ${router_ip[1]} udp sport $coturn_ports counter
    ip daddr ${router_ip[2]} udp sport $coturn_ports counter
  }
}
EOF
  # The server's own ephemeral ports (the recorder's ICE) stay out of the
  # relay's range, so the counter counts the relay alone.
  ip netns exec "$ns_srv" sysctl -qw net.ipv4.ip_local_port_range="50000 60999"
}

# UDP packets coturn received from home I's router (relayed_from) and sent
# to it (relayed_to).
relayed_from() {
  ip netns exec "$ns_srv" nft list chain ip relay input |
    sed -n "s/.*ip saddr ${router_ip[$1]} .*counter packets \([0-9]*\).*/\1/p"
}
relayed_to() {
  ip netns exec "$ns_srv" nft list chain ip relay output |
    sed -n "s/.*ip daddr ${router_ip[$1]} .*counter packets \([0-9]*\).*/\1/p"
}
# Packets between the two homes' routers that the internet dropped.
dropped_between_homes() {
  ip netns exec "$ns_inet" nft list table bridge internet |
    sed -n 's/.*counter packets \([0-9]*\).*/\1/p' | awk '{ sum += $1 } END { print sum + 0 }'
}

# ---------------------------------------------------------------- drivers

# start_driver HOME environment|none: one partner's client in home 1 or 2;
# "environment" names the run's CA in SSL_CERT_FILE, "none" leaves the client
# to trust what the system trusts and nothing more.
start_driver() {
  local i=$1 name="client$1" ns=${ns_home[$1]}
  mkdir -p -m 700 "$work/$name-home" "$work/$name-pending"
  mkfifo "$work/$name.in"
  local -a trust_environment=()
  case "$2" in
    environment) trust_environment=(SSL_CERT_FILE="$work/ca.pem") ;;
    none) ;;
    *) fail "start_driver: no such trust: $2" ;;
  esac
  # What this machine's own environment says about certificates plays no part.
  ip netns exec "$ns" env -u SSL_CERT_FILE -u SSL_CERT_DIR HOME="$work/$name-home" XDG_RUNTIME_DIR="$work/$name-home" \
    XDG_DATA_HOME="$work/$name-home/data" XDG_CONFIG_HOME="$work/$name-home/config" \
    XDG_CACHE_HOME="$work/$name-home/cache" DBUS_SESSION_BUS_ADDRESS=disabled: \
    QT_QPA_PLATFORM=offscreen HOLLOWMERE_FAKE_MEDIA=1 HOLLOWMERE_TEST_MODE= HOLLOWMERE_ICE_LOCAL_ADDRESSES= \
    "${trust_environment[@]}" \
    "$client_bin" --pending-audio "$work/$name-pending" \
    <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.log" &
  pid_of[$name]=$!
  local fd
  exec {fd}>"$work/$name.in"
  driver_fd[$name]=$fd
  driver_seen[$name]=0
}

# ask HOME LIMIT-SECONDS COMMAND…: one command to a client; its answer line
# is left in $reply. The client's own limit is LIMIT; this one is generous.
ask() {
  local name="client$1" limit=$2
  shift 2
  reply="fail no answer"
  running "$name" || { fail "the client in home ${name#client} is not running"; return 1; }
  printf '%s\n' "$*" >&"${driver_fd[$name]}" || { fail "the client in home ${name#client} took no command"; return 1; }
  local want=$((driver_seen[$name] + 1))
  local deadline=$(($(date +%s) + ${limit%.*} + 60))
  while [ "$(wc -l <"$work/$name.out")" -lt $want ]; do
    running "$name" || { fail "the client in home ${name#client} stopped during \"$*\""; return 1; }
    [ "$(date +%s)" -lt "$deadline" ] || { fail "the client in home ${name#client} did not answer \"$*\""; return 1; }
    sleep 0.1
  done
  reply=$(sed -n "${want}p" "$work/$name.out")
  driver_seen[$name]=$want
}

# value KEY: a key=value of the last answer.
value() { printf '%s\n' "$reply" | tr ' ' '\n' | sed -n "s/^$1=//p" | head -n1; }

# How often each home's client has reconnected so far, into the caller's
# seen1 and seen2 (both clients must be connected now).
count_reconnections() {
  ask 1 10 connected 10
  seen1=$(value reconnected)
  ask 2 10 connected 10
  seen2=$(value reconnected)
}

# check WHAT HOME LIMIT COMMAND…: the command must answer "ok".
check() {
  local what=$1
  shift
  ask "$@" || return 1
  case "$reply" in
    ok*) ok "$what" ;;
    *) fail "$what: home $1 answered: ${reply#fail }" || return 1 ;;
  esac
}

# goes_on HOME MILLISECONDS WHAT: the connected call lasts this much longer.
goes_on() {
  ask "$1" 10 lasted 0 10 || return 1
  local talked
  talked=$(value durationMs)
  check "$3" "$1" 90 lasted $((${talked:-0} + $2)) 90
}

# Neither client shows an error line.
no_errors() {
  local i
  for i in 1 2; do
    ask $i 10 error || return 1
    case "$reply" in
      ok*) ;;
      *) fail "$1: the client in home $i shows the error \"${reply#fail }\"" || return 1 ;;
    esac
  done
  ok "$1: neither client shows an error"
}
