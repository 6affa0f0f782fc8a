# The rehearsal's server operation: restore after a lost disk, and the server
# behind nginx. Sourced by rehearsal.sh.

step_restore() {
  say "== restore after a lost disk"
  local seen1 seen2
  count_reconnections
  ip netns exec "$ns_srv" "$server_bin" backup --data-dir "$work/data" --to "$work/backup.tar.zst" \
    >"$work/backup.log" 2>&1 || fail "the backup failed"
  ok "hollowmere-server backup while both partners are connected ($(stat -c %s "$work/backup.tar.zst") bytes)"
  stop_server
  rm -rf "$work/data"
  ok "the server stopped and its data folder is gone"
  ip netns exec "$ns_srv" "$server_bin" restore --from "$work/backup.tar.zst" --data-dir "$work/data-restored" \
    >"$work/restore.log" 2>&1 || fail "the restore failed"
  ok "hollowmere-server restore into a new folder"
  start_server server-restored direct "$work/data-restored"
  check "Ann's client reconnects without signing in again" 1 120 reconnected $((seen1 + 1)) 120
  check "Ben's client reconnects without signing in again" 2 120 reconnected $((seen2 + 1)) 120
  check "Ann's first message is there" 2 30 history "$hello"
  check "Ben's answer is there" 1 30 history "$answer_text"
  check "the shared file is there" 2 120 file-sha "$file_id"
  [ "$(value sha256)" = "$file_sha" ] || fail "the restored file is not the file Ann shared"
  check "the video call's replay is there" 1 30 wait-call "$video_call" replay_status ready 30
  check "Ann fetches the restored replay" 1 120 fetch-replay "$video_call" "$work/replay-restored.mp4"
  cmp -s "$work/replay.mp4" "$work/replay-restored.mp4" || fail "the restored replay differs from the one before"
  ok "the restored replay is the same file"
  check "the audio call's transcript is there" 2 30 wait-call "$transcribed_call" transcript_status ready 30
  soft no_errors "the restore"
}

# nginx with the site a server host gets (packaging/nginx-hollowmere.conf),
# given this run's certificate, in a main configuration of the run's own.
start_nginx() {
  mkdir -p "$work/nginx"
  sed -e "s|^\( *ssl_certificate \).*|\1$work/server.pem;|" -e "s|^\( *ssl_certificate_key \).*|\1$work/server.key;|" \
    "$packaging/nginx-hollowmere.conf" >"$work/nginx/site.conf"
  cat >"$work/nginx/nginx.conf" <<EOF
user root;
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx.log info;
events { worker_connections 256; }
http {
  access_log $work/nginx.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  include $work/nginx/site.conf;
}
EOF
  ip netns exec "$ns_srv" nginx -t -e "$work/nginx.log" -c "$work/nginx/nginx.conf" -p "$work/nginx" >"$work/nginx-check.log" 2>&1 ||
    fail "nginx refuses the configuration: $(cat "$work/nginx-check.log")"
  start_in "$ns_srv" nginx-master nginx -e "$work/nginx.log" -c "$work/nginx/nginx.conf" -p "$work/nginx"
  wait_for 30 "nginx did not start listening on 443" \
    eval 'running nginx-master && ip netns exec "$ns_srv" ss -Hltn "sport = :443" | grep -q .'
}

# Behind nginx the server names each partner by their router's public
# address (from X-Forwarded-For, nginx being a trusted proxy), never by the
# proxy's own 127.0.0.1.
proxied_addresses_logged() {
  local log="$work/$current_server.log" i
  for i in 1 2; do
    grep -qE "Z ${router_ip[$i]//./\\.} POST /api/auth/login 200 " "$log" ||
      fail "the server's log has no sign-in from home $i's address ${router_ip[$i]} through nginx"
  done
  local proxied
  proxied=$(grep -cE "Z 127\.0\.0\.1 (GET|POST|PUT|PATCH|DELETE) " "$log" || true)
  [ "$proxied" -eq 0 ] ||
    fail "the server's log names nginx's 127.0.0.1 for $proxied requests: $(grep -m 3 -E "Z 127\.0\.0\.1 " "$log")"
  ok "the server's log names each home's router (${router_ip[1]}, ${router_ip[2]}) for requests through nginx"
}

step_proxy() {
  say "== behind nginx"
  stop_server
  trusted_proxy=(--trusted-proxy 127.0.0.1)
  start_server server-proxied proxied "$work/data-restored"
  start_nginx
  ok "nginx terminates TLS at https://$server_ip and passes /ws to the server on 127.0.0.1:8787"
  local proxy_url="https://$server_ip"
  check "Ann signs in through nginx" 1 60 login "$proxy_url" "${email[1]}" "$password"
  # Ben trusted a certificate for the server's own address, not for nginx's:
  # there he is asked again.
  ask 2 60 login "$proxy_url" "${email[2]}" "$password"
  case "$reply" in
    "fail signing in failed: This computer does not trust your server’s certificate."*) ;;
    *) fail "Ben's sign-in at nginx's address should ask about its certificate first; it answered: $reply" ;;
  esac
  check "Ben is shown nginx's certificate" 2 10 refused
  [ "$(value fingerprint)" = "$(fingerprint_of server)" ] ||
    fail "Ben is shown the fingerprint $(value fingerprint), nginx serves $(fingerprint_of server)"
  check "Ben trusts it" 2 10 trust
  check "Ben signs in through nginx" 2 60 login "$proxy_url" "${email[2]}" "$password"
  local text="Through the proxy $run_id"
  check "Ben sends a message through nginx" 2 30 send "$text"
  check "Ann sees it arrive live through nginx's /ws" 1 30 expect 30 "$text"
  proxied_addresses_logged
  check "Ann starts a recorded video call" 1 60 call-video
  local call
  call=$(value call)
  check "Ben answers with recording" 2 60 answer 60
  check "Ben sees Ann's pictures" 2 90 media 90 30
  check "Ann sees Ben's pictures" 1 90 media 90 30
  check "Ann's capture reaches the recorder" 1 60 recording 60
  check "Ben's capture reaches the recorder" 2 60 recording 60
  goes_on 1 3000 "the call goes on for 3 s with both captures recording"
  check "Ben hangs up" 2 90 hangup
  check "the call ends on Ann's side" 1 60 idle 60
  check "the replay becomes ready" 2 240 wait-call "$call" replay_status ready 240
  soft no_errors "behind nginx"
}
