
CREATE INDEX records_period ON records (started_us, serial, attempt, verdict);
DROP INDEX records_started;
CREATE INDEX steps_readings ON steps (record_seq, name, verdict, value_num, unit, low, high);
