-- A unit that got no answer or was cut off mid-sequence is stored with the verdict ERROR.
ALTER TABLE records
  DROP CONSTRAINT records_verdict_check,
  ADD CONSTRAINT records_verdict_check CHECK (verdict IN ('PASS', 'FAIL', 'ERROR'));
