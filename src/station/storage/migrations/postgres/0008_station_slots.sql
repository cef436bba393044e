CREATE TABLE station_slots (
  station TEXT PRIMARY KEY,
  slots TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
