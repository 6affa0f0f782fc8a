#!/usr/bin/env bash
# An upgrade as a person makes it: the hollowmere-server package of an older version is
# installed and its service's data folder holds a workspace at an older schema; the newer
# package is installed over it with apt. The data folder and the system user stay as they
# were, and the installed server, started as the service starts it, upgrades the schema
# with its copy of the database from before, and serves all the data. Everything the test
# made (the package, and the user and folders when this machine had none) goes again,
# whatever happens.
#   server-upgrade.sh BUILD OLDER_WORKSPACE_PROGRAM VERSION
set -euo pipefail

build=$1
older_workspace=$2
project_version=$3
here=$(cd "$(dirname "$0")" && pwd)
data=/var/lib/hollowmere
email=ann@example.org
password="an-upgrade-rehearsal-password"
older_schema=5

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: installing a package and its system user needs root"
  exit 77
fi
say() { echo "server-upgrade: $*"; }
fail() {
  echo "server-upgrade: FAILED: $*" >&2
  [ -s "${work:-/nonexistent}/server.log" ] && { echo "--- the server's log" >&2; tail -n 30 "$work/server.log" >&2; }
  exit 1
}
if dpkg-query -W -f='${Status}' hollowmere-server 2>/dev/null | grep -q "ok installed"; then
  fail "hollowmere-server is already installed here; this test installs and removes it itself." \
    "Remove it first: apt-get remove hollowmere-server"
fi
if [ -n "$(ls -A "$data" 2>/dev/null)" ]; then
  fail "$data holds a workspace this test did not make; it will not install a server over it"
fi

work=$(mktemp -d /tmp/hollowmere-upgrade-XXXXXX)
chmod 755 "$work"
installed=0 server_pid=""
created_user="" created_group=""
created_folders=()
getent passwd hollowmere >/dev/null || created_user=hollowmere
getent group hollowmere >/dev/null || created_group=hollowmere
for folder in "$data" /var/lib/hollowmere-backups /etc/hollowmere; do
  [ -e "$folder" ] || created_folders+=("$folder")
done
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ "$installed" = 1 ] && dpkg-query -W -f='${Status}' hollowmere-server 2>/dev/null | grep -q "ok installed"; then
    apt-get purge -y -o DPkg::Lock::Timeout=600 hollowmere-server >"$work/purge.log" 2>&1 ||
      { cat "$work/purge.log" >&2; dpkg --purge hollowmere-server || true; }
  fi
  [ -n "$created_user" ] && deluser --system --quiet "$created_user" >/dev/null 2>&1
  [ -n "$created_group" ] && getent group "$created_group" >/dev/null &&
    delgroup --system --quiet "$created_group" >/dev/null 2>&1
  local folder
  for folder in "${created_folders[@]}"; do rm -rf "$folder"; done
  rm -rf "$work"
  true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bash "$here/../build-packages.sh" "$build" "$work/debs" >"$work/packages.log" 2>&1 ||
  fail "the Debian packages could not be made: $(tail -n 5 "$work/packages.log")"
newer=$(ls "$work"/debs/hollowmere-server_*.deb)
[ "$(dpkg-deb -f "$newer" Version)" = "$project_version" ] ||
  fail "the package is version $(dpkg-deb -f "$newer" Version), the project $project_version"

# The older package: this build's, versioned just below it ("~" sorts before anything).
older_version="$project_version~older"
dpkg-deb -R "$newer" "$work/older"
sed -i "s/^Version: .*/Version: $older_version/" "$work/older/DEBIAN/control"
dpkg-deb -Zgzip -z1 -b "$work/older" "$work/hollowmere-server_${older_version}_older.deb" >/dev/null
rm -rf "$work/older"
dpkg --compare-versions "$older_version" lt "$project_version" || fail "$older_version does not sort before $project_version"

installed=1
apt-get install -y -o DPkg::Lock::Timeout=600 "$work/hollowmere-server_${older_version}_older.deb" \
  >"$work/install-older.log" 2>&1 || fail "the older package did not install: $(tail -n 5 "$work/install-older.log")"
[ "$(dpkg-query -W -f='${Version}' hollowmere-server)" = "$older_version" ] || fail "the older package is not installed"
getent passwd hollowmere >/dev/null || fail "the package made no hollowmere system user"
[ "$(stat -c %U:%a "$data")" = hollowmere:700 ] || fail "$data is $(stat -c %U:%a "$data"), not hollowmere's alone"
uid=$(id -u hollowmere)
say "installed hollowmere-server $older_version"

# What the older server left in its service's data folder: a workspace at its schema.
"$older_workspace" "$data/hollowmere.db" "$older_schema" "$email" "$password" >"$work/older.txt" ||
  fail "the older workspace could not be written"
chown hollowmere:hollowmere "$data/hollowmere.db"
chmod 600 "$data/hollowmere.db"
before=$(sha256sum "$data/hollowmere.db" | cut -d' ' -f1)
say "the data folder holds a workspace at schema $older_schema (two people, three messages, a project)"

apt-get install -y -o DPkg::Lock::Timeout=600 "$newer" >"$work/install-newer.log" 2>&1 ||
  fail "the newer package did not install over the older one: $(tail -n 5 "$work/install-newer.log")"
grep -q "over ($older_version)" "$work/install-newer.log" ||
  fail "apt did not upgrade the installed package: $(grep -i unpack "$work/install-newer.log")"
[ "$(dpkg-query -W -f='${Version}' hollowmere-server)" = "$project_version" ] || fail "the newer package is not installed"
[ "$(id -u hollowmere 2>/dev/null)" = "$uid" ] || fail "the upgrade changed or removed the hollowmere user"
[ "$(sha256sum "$data/hollowmere.db" | cut -d' ' -f1)" = "$before" ] || fail "the upgrade changed the database file"
[ "$(stat -c %U:%G:%a "$data/hollowmere.db")" = hollowmere:hollowmere:600 ] ||
  fail "the upgrade changed the database's owner or mode: $(stat -c %U:%G:%a "$data/hollowmere.db")"
[ "$(stat -c %U:%a "$data")" = hollowmere:700 ] || fail "the upgrade left $data as $(stat -c %U:%a "$data")"
say "apt-get upgraded to $project_version; the data folder, its database and the user are as they were"

# The installed server as its systemd unit starts it: as hollowmere, its data folder from
# the unit's environment.
unit=/lib/systemd/system/hollowmere-server.service
[ -f "$unit" ] || unit=/usr/lib/systemd/system/hollowmere-server.service
grep -q "^Environment=HOLLOWMERE_DATA_DIR=$data\$" "$unit" || fail "the unit does not name $data as the data folder"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$exec_start" = /usr/bin/hollowmere-server ] || fail "the unit starts $exec_start"
start_server() {
  : >"$work/server.log"
  setpriv --reuid=hollowmere --regid=hollowmere --init-groups \
    env -i PATH=/usr/bin:/bin HOLLOWMERE_DATA_DIR="$data" "$exec_start" --listen 127.0.0.1 --port 0 \
    >"$work/server.log" 2>&1 &
  server_pid=$!
  local waited=0
  until grep -qs "Listening on" "$work/server.log"; do
    kill -0 "$server_pid" 2>/dev/null || fail "the upgraded server stopped while starting"
    [ "$waited" -lt 1200 ] || fail "the upgraded server did not start listening in 120 s"
    sleep 0.1
    waited=$((waited + 1))
  done
  url=$(sed -n 's/.*Listening on \(http:[^ ]*\).*/\1/p' "$work/server.log" | head -n1)
}
stop_server() {
  kill -TERM "$server_pid"
  local status=0
  wait "$server_pid" || status=$?
  server_pid=""
  [ "$status" -eq 0 ] || fail "the server did not stop cleanly on SIGTERM (exit status $status)"
}
schema_of() { sqlite3 -readonly "$1" "PRAGMA user_version"; }
count_in() { sqlite3 -readonly "$1" "SELECT COUNT(*) FROM $2"; }

start_server
latest=$(schema_of "$data/hollowmere.db")
[ "$latest" -gt "$older_schema" ] || fail "the server left the database at schema $latest"
copies=("$data"/hollowmere.db.before-upgrade-*-schema"$older_schema")
[ -f "${copies[0]}" ] && [ ${#copies[@]} -eq 1 ] ||
  fail "no copy of the database from before the upgrade beside it: $(ls -A "$data")"
copy=${copies[0]}
grep -q "Schema upgrade from $older_schema to $latest; the database as it was is kept in $copy" "$work/server.log" ||
  fail "the server's log does not tell of the upgrade and its copy: $(grep -i schema "$work/server.log")"
[ "$(stat -c %U:%a "$copy")" = hollowmere:600 ] || fail "the copy is $(stat -c %U:%a "$copy"), not hollowmere's alone"
[ "$(schema_of "$copy")" = "$older_schema" ] || fail "the copy is at schema $(schema_of "$copy"), not $older_schema"
for table in users messages projects project_history; do
  [ "$(count_in "$copy" "$table")" = "$(count_in "$data/hollowmere.db" "$table")" ] ||
    fail "the copy and the upgraded database disagree on $table"
done
say "the server upgraded schema $older_schema to $latest and kept $(basename "$copy") beside it"

# Everything the older server held, through the upgraded one's API.
login=$(curl -sf -H 'Content-Type: application/json' \
  -d "{\"email\":\"$email\",\"password\":\"$password\"}" "$url/api/auth/login") ||
  fail "Ann cannot sign in after the upgrade"
token=$(sed -n 's/.*"token":"\([^"]*\)".*/\1/p' <<<"$login")
[ -n "$token" ] || fail "the sign-in gave no session: $login"
api() { curl -sf -H "Authorization: Bearer $token" "$url$1" || fail "GET $1 failed after the upgrade"; }
messages=$(api /api/channels/general/messages)
for body in "Written before the upgrade, by Ann" "And answered before the upgrade, by Ben" \
  "A third message from the older server"; do
  grep -qF "\"$body\"" <<<"$messages" || fail "the message \"$body\" is gone after the upgrade: $messages"
done
grep -qF '"Garden shed"' <<<"$(api /api/projects)" || fail "the project is gone after the upgrade"
grep -qF "Written before the upgrade" <<<"$(api "/api/search?q=written")" ||
  fail "search does not find a message from before the upgrade"
say "Ann signs in with her password; the messages, the project and search are all there"

# A second start finds nothing to upgrade and writes no further copy.
stop_server
start_server
grep -q "Schema upgrade" "$work/server.log" && fail "the server upgraded the schema again on its next start"
copies=("$data"/hollowmere.db.before-upgrade-*)
[ ${#copies[@]} -eq 1 ] || fail "the next start wrote another copy: $(ls -A "$data")"
stop_server
say "the next start upgrades nothing; the upgraded server stops cleanly"
