-- The rows of nodetime.qvl inserted in one transaction: 1,000,000 values,
-- one a second, keyed by time.
CREATE TABLE series (at INTEGER PRIMARY KEY, value INTEGER NOT NULL);
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999)
INSERT INTO series (at, value) SELECT i * 1000000, i * 3 FROM n;
COMMIT;
SELECT count(*) FROM series;
