CREATE TABLE unit_actions (
  seq BIGSERIAL PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL CHECK (kind IN ('finalize', 'set-aside')),
  record_id TEXT NOT NULL,
  serial TEXT NOT NULL,
  actor TEXT NOT NULL,
  detail TEXT NOT NULL,
  at TEXT NOT NULL,
  at_us BIGINT NOT NULL
);
CREATE INDEX unit_actions_record ON unit_actions (record_id, seq);
CREATE FUNCTION station_unit_actions_append_only() RETURNS trigger LANGUAGE plpgsql AS $body$
BEGIN
  RAISE EXCEPTION 'finalize results and set-asides are append-only';
END
$body$;
CREATE TRIGGER unit_actions_no_change BEFORE UPDATE OR DELETE ON unit_actions
  FOR EACH ROW EXECUTE FUNCTION station_unit_actions_append_only();
CREATE TRIGGER unit_actions_no_truncate BEFORE TRUNCATE ON unit_actions
  FOR EACH STATEMENT EXECUTE FUNCTION station_unit_actions_append_only();
