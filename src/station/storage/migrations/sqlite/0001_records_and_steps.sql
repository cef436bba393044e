
CREATE TABLE records (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  serial TEXT NOT NULL,
  attempt INTEGER NOT NULL,
  verdict TEXT NOT NULL CHECK (verdict IN ('PASS', 'FAIL')),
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
  UNIQUE (serial, attempt)
);
CREATE INDEX records_started ON records (started_us);
CREATE INDEX records_serial_started ON records (serial, started_us);
CREATE INDEX records_work_order_started ON records (work_order, started_us);
CREATE TABLE steps (
  record_seq INTEGER NOT NULL REFERENCES records (seq),
  position INTEGER NOT NULL,
  name TEXT NOT NULL,
  value_num REAL,
  value_text TEXT,
  unit TEXT NOT NULL,
  low REAL,
  high REAL,
  pattern TEXT,
  verdict TEXT NOT NULL CHECK (verdict IN ('PASS', 'FAIL', 'SKIP', 'ERROR')),
  note TEXT NOT NULL,
  http_status INTEGER,
  body TEXT NOT NULL,
  started_at TEXT,
  ended_at TEXT,
  attempt INTEGER,
  PRIMARY KEY (record_seq, position)
);
