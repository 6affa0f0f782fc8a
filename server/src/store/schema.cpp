#include "store/schema.hpp"

namespace hm {

const std::vector<const char*>& schemaMigrations() {
  static const std::vector<const char*> steps = {
      R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;

CREATE TABLE users(
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  email_key TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  test_profile TEXT UNIQUE,
  created_at INTEGER NOT NULL
);

CREATE TABLE tokens(
  hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL
) WITHOUT ROWID;

CREATE TABLE invites(
  slot INTEGER PRIMARY KEY CHECK (slot = 1),
  code_hash TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  created_by TEXT NOT NULL
);

CREATE TABLE channels(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  description TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);

CREATE TABLE files(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  user_id TEXT NOT NULL,
  created_at INTEGER NOT NULL
);

CREATE TABLE messages(
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  channel_id TEXT NOT NULL REFERENCES channels(id),
  user_id TEXT NOT NULL REFERENCES users(id),
  body TEXT NOT NULL DEFAULT '',
  kind TEXT,
  created_at INTEGER NOT NULL UNIQUE,
  edited_at INTEGER,
  reply_to TEXT,
  pinned INTEGER NOT NULL DEFAULT 0,
  file_id TEXT REFERENCES files(id),
  project_id TEXT,
  call_id TEXT,
  client_id TEXT
);
CREATE UNIQUE INDEX messages_client ON messages(user_id, client_id) WHERE client_id IS NOT NULL;
CREATE INDEX messages_channel ON messages(channel_id, created_at, user_id);
CREATE INDEX messages_pinned ON messages(created_at) WHERE pinned = 1;
CREATE INDEX messages_files ON messages(created_at) WHERE file_id IS NOT NULL;
CREATE INDEX messages_calls ON messages(created_at) WHERE kind = 'call';

CREATE TABLE reads(
  user_id TEXT NOT NULL,
  channel_id TEXT NOT NULL,
  read_at INTEGER NOT NULL,
  PRIMARY KEY(user_id, channel_id)
) WITHOUT ROWID;

-- rowid = messages.seq; kept by the chat module on insert and edit.
CREATE VIRTUAL TABLE message_search USING fts5(body, file_name, tokenize = 'unicode61 remove_diacritics 2');
)sql",
      R"sql(
CREATE TABLE calls(
  id TEXT PRIMARY KEY,
  channel_id TEXT NOT NULL REFERENCES channels(id),
  caller_id TEXT NOT NULL REFERENCES users(id),
  callee_id TEXT REFERENCES users(id),
  state TEXT NOT NULL,
  media_type TEXT NOT NULL,
  solo INTEGER NOT NULL DEFAULT 0,
  record_requested INTEGER NOT NULL DEFAULT 0,
  recording_allowed INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  answered_at INTEGER,
  ended_at INTEGER,
  transcript_status TEXT NOT NULL DEFAULT 'off',
  replay_status TEXT NOT NULL DEFAULT 'off',
  segments TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX calls_live ON calls(state) WHERE state IN ('ringing', 'active');
CREATE INDEX messages_call ON messages(call_id) WHERE call_id IS NOT NULL;

-- One recording per member and call, stored as calls/<call id>/<user id>.wav.
CREATE TABLE call_recordings(
  call_id TEXT NOT NULL REFERENCES calls(id),
  user_id TEXT NOT NULL REFERENCES users(id),
  offset_ms INTEGER NOT NULL,
  size INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY(call_id, user_id)
) WITHOUT ROWID;
)sql",
  };
  return steps;
}

}  // namespace hm
