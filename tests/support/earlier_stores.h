// Scan store files as an earlier release wrote them, for the tests that
// bring one up to date.
#pragma once

namespace quillmer::testing {

// The scans and matches tables of the third layout, in which each match
// keeps its picture and detail in its own row. A test writes its rows (and
// any other table of that layout it wants) after them.
inline constexpr const char* kThirdLayoutTables = R"sql(
  CREATE TABLE scans(id TEXT PRIMARY KEY, started_at TEXT NOT NULL, ended_at TEXT,
    mode TEXT NOT NULL, box TEXT NOT NULL, reference TEXT NOT NULL, params TEXT NOT NULL,
    phase TEXT NOT NULL, counters TEXT NOT NULL, completed INTEGER NOT NULL, error TEXT,
    resume TEXT, cancelled INTEGER NOT NULL DEFAULT 0, state TEXT);
  CREATE TABLE matches(scan_id TEXT NOT NULL, n INTEGER NOT NULL, result TEXT NOT NULL,
    picture BLOB, detail TEXT, PRIMARY KEY(scan_id, n)) WITHOUT ROWID;
)sql";

}  // namespace quillmer::testing
