# The rehearsal's calls: a recorded video call through the relay, an audio
# call recorded on both clients, and the server stopped in the middle of one.
# Sourced by rehearsal.sh.

# The TURN allocations coturn granted to one person (their TURN user name
# ends in their id).
allocations_of() {
  grep -c "user <[0-9]*:$1>.*ALLOCATE processed, success" "$work/coturn.log" || true
}

# probe_replay FILE: an H.264 picture and AAC sound of some length, as
# ffprobe reads them.
probe_replay() {
  local streams
  streams=$(ffprobe -v error -show_entries stream=codec_type,codec_name:format=duration -of default=nw=1 "$1" 2>&1) ||
    fail "ffprobe cannot read the replay: $streams"
  grep -q "codec_name=h264" <<<"$streams" || fail "the replay has no H.264 picture: $streams"
  grep -q "codec_name=aac" <<<"$streams" || fail "the replay has no AAC sound: $streams"
  local seconds
  seconds=$(sed -n 's/^duration=\([0-9]*\).*/\1/p' <<<"$streams")
  [ "${seconds:-0}" -ge 2 ] || fail "the replay lasts ${seconds:-0} s"
  ok "ffprobe reads the replay: H.264 and AAC, $seconds s"
}

step_video() {
  say "== a recorded video call between the two homes, through the relay"
  check "Ann starts a recorded video call" 1 60 call-video
  video_call=$(value call)
  check "Ben answers with recording" 2 60 answer 60
  check "Ben sees Ann's pictures" 2 90 media 90 30
  local first_frame
  first_frame=$(value firstFrameMs)
  check "Ann sees Ben's pictures" 1 90 media 90 30
  check "Ann's capture reaches the server's recorder through her NAT" 1 60 recording 60
  check "Ben's capture reaches the server's recorder through his NAT" 2 60 recording 60
  goes_on 1 4000 "the call goes on for 4 s with both captures recording"
  local i a1 a2
  for i in 1 2; do
    local from to
    from=$(relayed_from $i)
    to=$(relayed_to $i)
    [ "${from:-0}" -gt 100 ] && [ "${to:-0}" -gt 100 ] ||
      fail "coturn took ${from:-0} packets from home $i and sent ${to:-0} to it; the call did not go through the relay"
  done
  ok "the call goes through the relay: coturn took $(relayed_from 1) and $(relayed_from 2) packets from the homes" \
    "and sent them $(relayed_to 1) and $(relayed_to 2); the internet dropped $(dropped_between_homes) sent directly"
  a1=$(allocations_of "${user_id[1]}")
  a2=$(allocations_of "${user_id[2]}")
  [ "$a1" -gt 0 ] && [ "$a2" -gt 0 ] || fail "coturn shows $a1 allocations for Ann and $a2 for Ben"
  ok "coturn shows the allocations: $a1 for Ann, $a2 for Ben"

  local hung
  hung=$(now_ms)
  check "Ann hangs up" 1 90 hangup
  check "the call ends on Ben's side" 2 60 idle 60
  check "the replay becomes ready (both captures)" 1 240 wait-call "$video_call" replay_status ready 240
  local prepared
  prepared=$(since_ms "$hung")
  local captures
  captures=$(find "$work/data/calls/$video_call" -name '*.webm' -size +1k | wc -l)
  [ "$captures" -eq 2 ] || fail "the recorder kept $captures captures of the call, not 2"
  ok "the recorder kept both partners' captures"
  check "Ben fetches the replay" 2 120 fetch-replay "$video_call" "$work/replay.mp4"
  probe_replay "$work/replay.mp4"
  # A pin is the fingerprint alone: under one that differs in a digit, the
  # same server's certificate is refused. Asked before Ben's player has played
  # anything, so that its handshake cannot resume an earlier trusted one.
  # (The same replay plays right after under the fingerprint he trusted.)
  check "Ben's player refuses the server's certificate under a fingerprint he did not trust" \
    2 90 play-replay-mistrusted "$video_call" 60
  # Each player trusts what its client trusts: Ben's the certificate he
  # pinned, Ann's the CA her SSL_CERT_FILE names.
  check "the replay plays in Ben's player (the certificate he trusted)" 2 90 play-replay "$video_call" 90
  check "the replay plays in Ann's player (the CA of her SSL_CERT_FILE)" 1 90 play-replay "$video_call" 90
  soft no_errors "the video call"
  figure "click to first frame through the relay: $first_frame ms (Ben's \"Answer & record\" to Ann's first picture on his screen)"
  figure "replay preparation: $prepared ms (hanging up to \"ready\")"
}

# audio_call_connected CALLER CALLEE: the callee answers with transcription,
# both connect and record their own microphone.
audio_call_connected() {
  local caller=$1 callee=$2
  check "${name[$caller]} places an audio call that asks for a transcript" "$caller" 30 call-audio
  audio_call=$(value call)
  check "${name[$callee]} answers with transcription" "$callee" 60 answer 60
  check "the audio call connects for ${name[$callee]}" "$callee" 90 media 90
  check "the audio call connects for ${name[$caller]}" "$caller" 90 media 90
  check "${name[$callee]} records their microphone" "$callee" 60 recording 60
  check "${name[$caller]} records their microphone" "$caller" 60 recording 60
}

# recordings_transcribed CALL DATA-FOLDER: both uploads arrived and the
# transcript is done.
recordings_transcribed() {
  local call=$1 data=$2 i
  for i in 1 2; do
    check "${name[$i]}'s recording uploads from home $i" "$i" 180 uploaded 180
  done
  for i in 1 2; do
    [ -s "$data/calls/$call/${user_id[$i]}.wav" ] || fail "the server has no recording of ${name[$i]} for call $call"
  done
  ok "the server holds both recordings"
  local started
  started=$(now_ms)
  check "the transcript finishes" 1 300 wait-call "$call" transcript_status ready 300
  figure "transcript: ready $(since_ms "$started") ms after both recordings arrived"
}

step_audio() {
  say "== an audio call recorded on both clients"
  audio_call_connected 2 1
  goes_on 2 3000 "the call goes on for 3 s with both recording"
  check "Ben hangs up" 2 90 hangup
  check "the call ends on Ann's side" 1 60 idle 60
  recordings_transcribed "$audio_call" "$work/data"
  transcribed_call=$audio_call
  soft no_errors "the audio call"
}

step_restart() {
  say "== the server stopped mid-call and started again"
  audio_call_connected 1 2
  goes_on 1 2000 "the call goes on for 2 s with both recording"
  local seen1 seen2
  count_reconnections
  stop_server
  ok "the server stopped"
  check "Ann's client sees the server gone" 1 60 disconnected 60
  check "Ben's client sees the server gone" 2 60 disconnected 60
  goes_on 1 3000 "Ann and Ben go on hearing each other through the relay while the server is down"
  start_server server-restarted direct "$work/data"
  check "Ann's client reconnects on its own" 1 120 reconnected $((seen1 + 1)) 120
  check "Ben's client reconnects on its own" 2 120 reconnected $((seen2 + 1)) 120
  check "the call ends on Ann's side" 1 90 idle 90
  check "the call ends on Ben's side" 2 90 idle 90
  check "the server ended the call" 1 30 wait-call "$audio_call" state ended 30
  recordings_transcribed "$audio_call" "$work/data"
  soft no_errors "the restart"
}
