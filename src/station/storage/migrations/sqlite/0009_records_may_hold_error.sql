-- A unit that got no answer or was cut off mid-sequence is stored with the verdict ERROR.
-- SQLite cannot change a CHECK constraint: the table is made again with its rows (seq kept,
-- so the steps still point at theirs), its indexes and its append-only triggers. The schema
-- step runs it with foreign keys off and checks them before committing.
CREATE TABLE records_next (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  serial TEXT NOT NULL,
  attempt INTEGER NOT NULL,
  verdict TEXT NOT NULL CHECK (verdict IN ('PASS', 'FAIL', 'ERROR')),
  station TEXT NOT NULL,
  operator TEXT NOT NULL,
  work_order TEXT NOT NULL,
  node_address TEXT NOT NULL,
  firmware TEXT NOT NULL,
  sn_read TEXT NOT NULL,
  sn_programmed TEXT NOT NULL,
  limit_name TEXT NOT NULL,
  limit_version INTEGER NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT NOT NULL,
  started_us INTEGER NOT NULL,
  ended_us INTEGER NOT NULL,
  stored_at TEXT NOT NULL,
  document TEXT NOT NULL,
  server_version TEXT,
  page_version TEXT,
  UNIQUE (serial, attempt)
);
INSERT INTO records_next (seq, id, serial, attempt, verdict, station, operator, work_order, node_address, firmware,
  sn_read, sn_programmed, limit_name, limit_version, started_at, ended_at, started_us, ended_us, stored_at, document,
  server_version, page_version)
SELECT seq, id, serial, attempt, verdict, station, operator, work_order, node_address, firmware,
  sn_read, sn_programmed, limit_name, limit_version, started_at, ended_at, started_us, ended_us, stored_at, document,
  server_version, page_version
FROM records;
DROP TABLE records;
ALTER TABLE records_next RENAME TO records;
CREATE INDEX records_serial_started ON records (serial, started_us);
CREATE INDEX records_work_order_started ON records (work_order, started_us);
CREATE INDEX records_period ON records (started_us, serial, attempt, verdict);
CREATE TRIGGER records_no_update BEFORE UPDATE ON records
BEGIN SELECT RAISE(ABORT, 'records are append-only'); END;
CREATE TRIGGER records_no_delete BEFORE DELETE ON records
BEGIN SELECT RAISE(ABORT, 'records are append-only'); END;
