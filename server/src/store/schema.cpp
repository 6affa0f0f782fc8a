/*
 * Lists the schema as an ordered series of SQL scripts that Db::migrate runs in turn, where the
 * script at index i takes a database from user_version i to i+1. The first creates accounts,
 * tokens, invites, channels, files, messages and the message search table. Later ones add projects
 * and their history and analysis runs, then token last-use times, calls and recordings, captures
 * and transcripts, and finally the project-name index, history op grouping and the passage cursor.
 * Each script runs as one multi-statement text inside its own transaction, so a failing statement
 * rolls back that whole step.
 */
#include "store/schema.hpp"

namespace hm {

// Appending is the only change that keeps databases consistent. A database records how many
// scripts it has run, so editing or reordering an earlier script would leave existing databases on
// a schema that new ones never get. A database past the list's length is refused by migrate. The
// function-local static is built on first use and lives for the rest of the program.
const std::vector<const char*>& schemaMigrations() {
  // Several constraints carry rules for the code that writes these tables. invites accepts only
  // slot 1, so at most one invite row exists at a time. messages.created_at is UNIQUE, so two
  // messages cannot share a millisecond. client_id is unique per user only where it is set, so
  // inserting a second message with the same user and client id is rejected as a constraint error.
  // message_search is a separate FTS5 table whose rowid must equal messages.seq; no trigger here
  // keeps it in step. Foreign keys are enforced because the connection turns them on before
  // migrating.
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
      // Projects and ideas, their notes, history, business notes and analysis runs.
      R"sql(
CREATE TABLE projects(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  goal TEXT NOT NULL DEFAULT '',
  stage TEXT NOT NULL DEFAULT 'project',
  archived INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE project_items(
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  project_id TEXT NOT NULL REFERENCES projects(id),
  kind TEXT NOT NULL,
  text TEXT NOT NULL,
  status TEXT NOT NULL,
  owner TEXT,
  due TEXT,
  question TEXT NOT NULL DEFAULT '',
  sources TEXT NOT NULL DEFAULT '[]',
  locked INTEGER NOT NULL DEFAULT 0,
  created_by TEXT,
  client_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE UNIQUE INDEX project_items_client ON project_items(created_by, client_id) WHERE client_id IS NOT NULL;
CREATE INDEX project_items_project ON project_items(project_id, seq);
CREATE INDEX project_items_state ON project_items(project_id, status);
CREATE INDEX project_items_kind ON project_items(kind, project_id, status, seq);

CREATE TABLE project_links(
  project_id TEXT NOT NULL REFERENCES projects(id),
  message_id TEXT NOT NULL,
  PRIMARY KEY(project_id, message_id)
) WITHOUT ROWID;

CREATE TABLE business_notes(
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  category TEXT NOT NULL,
  text TEXT NOT NULL,
  status TEXT NOT NULL,
  question TEXT NOT NULL DEFAULT '',
  sources TEXT NOT NULL DEFAULT '[]',
  locked INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);

-- record_type: 'project', 'item' or 'business'; before/after are JSON snapshots.
CREATE TABLE project_history(
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  record_type TEXT NOT NULL,
  record_id TEXT NOT NULL,
  project_id TEXT,
  other_project_id TEXT,
  actor_id TEXT,
  actor_name TEXT NOT NULL,
  reason TEXT NOT NULL,
  before TEXT,
  after TEXT NOT NULL,
  undone INTEGER NOT NULL DEFAULT 0,
  undo_of TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX project_history_record ON project_history(record_type, record_id, seq);
CREATE INDEX project_history_project ON project_history(project_id, seq);
CREATE INDEX project_history_other ON project_history(other_project_id, seq) WHERE other_project_id IS NOT NULL;

-- One row per analysis request; to_seq is the newest message the request covered.
CREATE TABLE analysis_runs(
  id INTEGER PRIMARY KEY,
  state TEXT NOT NULL,
  to_seq INTEGER NOT NULL,
  started_at INTEGER NOT NULL,
  finished_at INTEGER,
  error TEXT
);
CREATE INDEX analysis_runs_started ON analysis_runs(started_at);

CREATE INDEX messages_project ON messages(project_id, created_at) WHERE project_id IS NOT NULL;
)sql",
      R"sql(
-- Tokens end after 90 days without use; the last use is kept to the hour.
ALTER TABLE tokens ADD COLUMN last_used_at INTEGER NOT NULL DEFAULT 0;
UPDATE tokens SET last_used_at = created_at;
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
      R"sql(
-- Each capture connection of a video call, recorded by the media worker to
-- calls/<call id>/<capture id>.webm; a member who connects again gets a new one.
CREATE TABLE call_captures(
  id TEXT PRIMARY KEY,
  call_id TEXT NOT NULL REFERENCES calls(id),
  user_id TEXT NOT NULL REFERENCES users(id),
  created_at INTEGER NOT NULL,
  state TEXT NOT NULL,  -- 'recording' until the worker has finalised the file, then 'finished'
  started_at_ms INTEGER
);
CREATE INDEX call_captures_call ON call_captures(call_id, state);

-- The transcript of each member's recording: 'processing', 'done' or 'failed'.
CREATE TABLE call_transcripts(
  call_id TEXT NOT NULL REFERENCES calls(id),
  user_id TEXT NOT NULL REFERENCES users(id),
  state TEXT NOT NULL,
  PRIMARY KEY(call_id, user_id)
) WITHOUT ROWID;
-- What was said, start_ms from the start of the call; rowid = transcript_search's.
CREATE TABLE call_segments(
  id INTEGER PRIMARY KEY,
  call_id TEXT NOT NULL REFERENCES calls(id),
  user_id TEXT NOT NULL REFERENCES users(id),
  start_ms INTEGER NOT NULL,
  text TEXT NOT NULL
);
CREATE INDEX call_segments_call ON call_segments(call_id, start_ms);
CREATE VIRTUAL TABLE transcript_search USING fts5(text, tokenize = 'unicode61 remove_diacritics 2');
)sql",
      R"sql(
-- The analysis finds a project by its name, whatever the case.
CREATE INDEX projects_name ON projects(lower(name));
-- The history entries one analysis operation wrote share op_id, so one undo takes them
-- all back; links holds the message ids the entry linked to its project.
ALTER TABLE project_history ADD COLUMN op_id TEXT;
ALTER TABLE project_history ADD COLUMN links TEXT;
CREATE INDEX project_history_op ON project_history(op_id) WHERE op_id IS NOT NULL;
-- Call transcripts reach the analysis from now on: those finished before are not sent
-- after the fact.
INSERT OR IGNORE INTO meta(key, value)
  SELECT 'projects.passage_cursor', CAST(COALESCE(MAX(id), 0) AS TEXT) FROM call_segments;
)sql",
  };
  // The last script's INSERT OR IGNORE sets projects.passage_cursor to the highest call_segments
  // id at upgrade time, or 0 on an empty table, and leaves an existing cursor alone. The analysis
  // then only picks up segments written afterwards. The tokens step back-fills last_used_at from
  // created_at, so tokens that existed before it start their idle period from when they were made
  // rather than from 0. calls_live indexes only rows in the ringing or active state, so it holds
  // just the calls in progress.
  return steps;
}

}  // namespace hm
