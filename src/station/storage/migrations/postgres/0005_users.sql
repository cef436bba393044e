CREATE TABLE users (
  name TEXT PRIMARY KEY,
  role TEXT NOT NULL CHECK (role IN ('operator', 'technician', 'supervisor', 'engineer', 'admin')),
  secret_hash TEXT NOT NULL,
  created_at TEXT NOT NULL,
  disabled_at TEXT
);
CREATE FUNCTION station_users_kept() RETURNS trigger LANGUAGE plpgsql AS $body$
BEGIN
  IF TG_OP = 'DELETE' THEN
    RAISE EXCEPTION 'users are disabled, never removed';
  END IF;
  IF NEW.name <> OLD.name OR NEW.created_at <> OLD.created_at THEN
    RAISE EXCEPTION 'a user keeps their name';
  END IF;
  RETURN NEW;
END
$body$;
CREATE TRIGGER users_kept BEFORE UPDATE OR DELETE ON users
  FOR EACH ROW EXECUTE FUNCTION station_users_kept();
