
CREATE FUNCTION station_append_only() RETURNS trigger LANGUAGE plpgsql AS $body$
BEGIN
  RAISE EXCEPTION 'records are append-only';
END
$body$;
CREATE TRIGGER records_no_change BEFORE UPDATE OR DELETE ON records
  FOR EACH ROW EXECUTE FUNCTION station_append_only();
CREATE TRIGGER steps_no_change BEFORE UPDATE OR DELETE ON steps
  FOR EACH ROW EXECUTE FUNCTION station_append_only();
