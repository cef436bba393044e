CREATE TABLE users (
  name TEXT PRIMARY KEY,
  role TEXT NOT NULL CHECK (role IN ('operator', 'technician', 'supervisor', 'engineer', 'admin')),
  secret_hash TEXT NOT NULL,
  created_at TEXT NOT NULL,
  disabled_at TEXT
);
CREATE TRIGGER users_no_delete BEFORE DELETE ON users
BEGIN SELECT RAISE(ABORT, 'users are disabled, never removed'); END;
CREATE TRIGGER users_keep_name BEFORE UPDATE OF name, created_at ON users
BEGIN SELECT RAISE(ABORT, 'a user keeps their name'); END;
