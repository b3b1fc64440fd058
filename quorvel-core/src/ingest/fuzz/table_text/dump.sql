PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, note TEXT);
INSERT INTO items VALUES(1,'apple','it''s red');
INSERT INTO "items" VALUES(2,'日本語',NULL), (3, 'semi;colon', X'00ff');
-- a comment; with a semicolon
/* block comment */
COMMIT;
