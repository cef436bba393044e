CREATE TABLE unit_actions (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL CHECK (kind IN ('finalize', 'set-aside')),
  record_id TEXT NOT NULL,
  serial TEXT NOT NULL,
  actor TEXT NOT NULL,
  detail TEXT NOT NULL,
  at TEXT NOT NULL,
  at_us INTEGER NOT NULL
);
CREATE INDEX unit_actions_record ON unit_actions (record_id, seq);
CREATE TRIGGER unit_actions_no_update BEFORE UPDATE ON unit_actions
BEGIN SELECT RAISE(ABORT, 'finalize results and set-asides are append-only'); END;
CREATE TRIGGER unit_actions_no_delete BEFORE DELETE ON unit_actions
BEGIN SELECT RAISE(ABORT, 'finalize results and set-asides are append-only'); END;
