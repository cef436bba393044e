-- The supervisor whose login allowed an override; NULL for one allowed by the shared
-- passphrase (and for those made before users).
ALTER TABLE finalize_overrides ADD COLUMN supervisor TEXT;
