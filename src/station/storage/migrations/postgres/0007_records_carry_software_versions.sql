-- The versions of the station server that stored a record and of the page that made it.
-- Records stored before this step keep NULL: which versions made them is not known.
ALTER TABLE records ADD COLUMN server_version TEXT;
ALTER TABLE records ADD COLUMN page_version TEXT;
