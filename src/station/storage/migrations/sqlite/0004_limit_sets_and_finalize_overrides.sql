CREATE TABLE limit_sets (
  name TEXT NOT NULL,
  version INTEGER NOT NULL,
  limits TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (name, version)
);
CREATE TRIGGER limit_sets_no_update BEFORE UPDATE ON limit_sets
BEGIN SELECT RAISE(ABORT, 'limit set versions never change'); END;
CREATE TRIGGER limit_sets_no_delete BEFORE DELETE ON limit_sets
BEGIN SELECT RAISE(ABORT, 'limit set versions never change'); END;
CREATE TABLE finalize_overrides (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  record_id TEXT NOT NULL,
  reason TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX finalize_overrides_record ON finalize_overrides (record_id);
INSERT INTO limit_sets (name, version, limits, created_at) VALUES ('default', 1, '{"ping":{"kind":"pattern","pattern":"^OK$","text":"OK","unit":"","attempts":3},"snRead":{"kind":"pattern","pattern":"^[0-9A-Z][0-9A-Z-]{0,63}$","text":"capital letters, digits and dashes","unit":"","attempts":3},"fw":{"kind":"pattern","pattern":"^[0-9]+(\\.[0-9]+)+$","text":"numbers separated by full stops","unit":"","attempts":3},"wifi":{"kind":"range","low":-75,"high":-10,"unit":"dBm","attempts":3},"connectivity":{"kind":"pattern","pattern":"^WIFI$","text":"WIFI","unit":"","attempts":3},"ble":{"kind":"range","low":-90,"high":0,"unit":"dBm","attempts":3},"temp":{"kind":"range","low":5,"high":50,"unit":"\u00b0C","attempts":3},"clock":{"kind":"range","low":-2,"high":2,"unit":"s","attempts":3}}', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
