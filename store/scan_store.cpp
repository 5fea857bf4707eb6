#include "store/scan_store.h"

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>

namespace quillmer::store {

// What opening found of the file.
struct FileLayout {
  bool incremental_vacuum = false;  // it gives freed space back
  bool earlier_matches = false;     // it keeps matches of schema 3 or before
};

namespace {

// 1: scans and matches. 2: each match has its picture and detail beside it.
// 3: each scan says how it stands. 4: pictures and details in a table of
// their own, so that reading a scan's matches reads only their texts.
constexpr int kSchemaVersion = 4;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS scans(
  id TEXT PRIMARY KEY,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  mode TEXT NOT NULL,
  box TEXT NOT NULL,
  reference TEXT NOT NULL,
  params TEXT NOT NULL,
  phase TEXT NOT NULL,
  counters TEXT NOT NULL,
  completed INTEGER NOT NULL,
  error TEXT,
  resume TEXT,
  cancelled INTEGER NOT NULL DEFAULT 0,
  state TEXT
);
CREATE TABLE IF NOT EXISTS matches(
  scan_id TEXT NOT NULL,
  n INTEGER NOT NULL,
  result TEXT NOT NULL,
  PRIMARY KEY(scan_id, n)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS pictures(
  scan_id TEXT NOT NULL,
  n INTEGER NOT NULL,
  picture BLOB,
  detail TEXT,
  PRIMARY KEY(scan_id, n)
);
CREATE TABLE IF NOT EXISTS seen(
  scan_id TEXT NOT NULL,
  n INTEGER NOT NULL,
  a INTEGER NOT NULL,
  b INTEGER NOT NULL,
  zoom INTEGER,
  score INTEGER NOT NULL,
  PRIMARY KEY(scan_id, n)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS notes(
  scan_id TEXT NOT NULL,
  n INTEGER NOT NULL,
  note TEXT NOT NULL,
  PRIMARY KEY(scan_id, n)
) WITHOUT ROWID;
)sql";

constexpr const char* kUpsert = R"sql(
INSERT INTO scans(id, started_at, ended_at, mode, box, reference, params, phase, counters,
                  completed, error, resume, cancelled, state)
VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)
ON CONFLICT(id) DO UPDATE SET
  started_at = excluded.started_at, ended_at = excluded.ended_at, mode = excluded.mode,
  box = excluded.box, reference = excluded.reference, params = excluded.params,
  phase = excluded.phase, counters = excluded.counters, completed = excluded.completed,
  error = excluded.error, resume = excluded.resume, cancelled = excluded.cancelled,
  state = excluded.state
)sql";

// What schema 1 lacks; its scans and matches stay as they are.
constexpr const char* kFrom1To2 = R"sql(
ALTER TABLE matches ADD COLUMN picture BLOB;
ALTER TABLE matches ADD COLUMN detail TEXT;
ALTER TABLE scans ADD COLUMN cancelled INTEGER NOT NULL DEFAULT 0;
)sql";

// What schema 2 lacks.
constexpr const char* kFrom2To3 = R"sql(
ALTER TABLE scans ADD COLUMN state TEXT;
)sql";

// What schema 3 lacks. Its matches table, each row with its picture inline,
// stays as it is under another name and keeps those pictures and details:
// only the texts are copied, reading the rows' first bytes and not their
// pictures, so bringing a file of any size up to date costs one walk over
// its matches and no room for a second copy of the pictures.
constexpr const char* kFrom3To4 = R"sql(
ALTER TABLE matches RENAME TO earlier_matches;
CREATE TABLE matches(
  scan_id TEXT NOT NULL,
  n INTEGER NOT NULL,
  result TEXT NOT NULL,
  PRIMARY KEY(scan_id, n)
) WITHOUT ROWID;
INSERT INTO matches(scan_id, n, result) SELECT scan_id, n, result FROM earlier_matches;
CREATE TABLE earlier_texts(scan_id TEXT PRIMARY KEY) WITHOUT ROWID;
INSERT INTO earlier_texts(scan_id) SELECT id FROM scans;
)sql";

constexpr const char* kInsertMatch =
    "INSERT OR REPLACE INTO matches(scan_id, n, result) VALUES(?1, ?2, ?3)";
// Every match has a row here, its picture and detail NULL when it has none,
// so that a match added again in place of another never shows the other's.
constexpr const char* kInsertPicture =
    "INSERT OR REPLACE INTO pictures(scan_id, n, picture, detail) VALUES(?1, ?2, ?3, ?4)";

constexpr const char* kSelectExtras =
    "SELECT picture, detail FROM pictures WHERE scan_id = ?1 AND n = ?2";
// In a file brought up from schema 3 or before, a match found then keeps
// its picture in the earlier table.
constexpr const char* kSelectEarlierExtras =
    "SELECT picture, detail FROM pictures WHERE scan_id = ?1 AND n = ?2 "
    "UNION ALL SELECT picture, detail FROM earlier_matches WHERE scan_id = ?1 AND n = ?2 "
    "LIMIT 1";
constexpr const char* kInsertSeen =
    "INSERT OR REPLACE INTO seen(scan_id, n, a, b, zoom, score) VALUES(?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* kInsertNote =
    "INSERT OR REPLACE INTO notes(scan_id, n, note) VALUES(?1, ?2, ?3)";

// How many free pages (4 KiB each) one step of giving space back returns.
constexpr int kPagesPerStep = 2048;

// The companion that says a file was found damaged, and why.
std::filesystem::path damage_note(const std::filesystem::path& file) {
  std::filesystem::path note = file;
  note += "-damage";
  return note;
}

// Sets the connection up and checks that the file is a database of ours,
// reading no more of it than its header and schema: opening costs the same
// at any size. Throws SqliteError (SQLITE_NOTADB, SQLITE_CORRUPT, ...)
// otherwise.
FileLayout prepare_file(Database& db, int busy_timeout_ms) {
  sqlite3_busy_timeout(db.handle(), busy_timeout_ms);
  // Takes effect on a new file only (before its first table); an older file
  // keeps its own setting.
  db.exec("PRAGMA auto_vacuum=INCREMENTAL");
  // The first read of the file: a file that is not a database fails here.
  db.exec("PRAGMA journal_mode=WAL");
  db.exec("PRAGMA synchronous=NORMAL");
  // The version is read under the write lock, so that two processes opening
  // an older file do not both bring it up to date.
  Transaction t(db);
  Statement version(db, "PRAGMA user_version");
  std::int64_t found = version.step() ? version.integer(0) : 0;
  version.reset();
  if (found > kSchemaVersion) {
    // Written by a newer program: keep it rather than guess at its tables.
    throw SqliteError(SQLITE_NOTADB,
                      "written by a newer version (schema " + std::to_string(found) + ")");
  }
  if (found == 1) db.exec(kFrom1To2);
  if (found == 1 || found == 2) db.exec(kFrom2To3);
  if (found >= 1 && found <= 3) db.exec(kFrom3To4);
  db.exec(kSchema);
  db.exec("PRAGMA user_version=" + std::to_string(kSchemaVersion));
  t.commit();
  FileLayout layout;
  Statement vacuum(db, "PRAGMA auto_vacuum");
  layout.incremental_vacuum = vacuum.step() && vacuum.integer(0) == 2;  // incremental
  vacuum.reset();
  Statement earlier(
      db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'earlier_matches'");
  layout.earlier_matches = earlier.step();
  earlier.reset();
  return layout;
}

// Renames the database and its companions; returns the new name.
std::filesystem::path move_aside(const std::filesystem::path& file) {
  std::filesystem::path aside = file;
  aside += ".damaged-" + utc_time("%Y%m%dT%H%M%SZ");
  for (int n = 2; std::filesystem::exists(aside); ++n) {
    aside = file;
    aside += ".damaged-" + utc_time("%Y%m%dT%H%M%SZ") + "-" + std::to_string(n);
  }
  std::filesystem::rename(file, aside);
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::path from = file;
    from += suffix;
    std::filesystem::path to = aside;
    to += suffix;
    std::error_code ec;
    if (std::filesystem::exists(from, ec)) std::filesystem::rename(from, to, ec);
  }
  return aside;
}

}  // namespace

std::string utc_time(const char* format) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

bool is_damage(const SqliteError& e) {
  return e.code() == SQLITE_NOTADB || e.code() == SQLITE_CORRUPT || e.code() == SQLITE_FORMAT;
}

void note_damage(const std::filesystem::path& file, const std::string& why) {
  std::ofstream(damage_note(file), std::ios::trunc) << why;
}

ScanStore::ScanStore(const std::filesystem::path& file, int busy_timeout_ms)
    : db_(file.string()),
      upsert_((layout(prepare_file(db_, busy_timeout_ms)), db_.prepare(kUpsert))),
      insert_match_(db_.prepare(kInsertMatch)),
      insert_picture_(db_.prepare(kInsertPicture)),
      insert_note_(db_.prepare(kInsertNote)),
      insert_seen_(db_.prepare(kInsertSeen)),
      select_extras_(db_.prepare(earlier_matches_ ? kSelectEarlierExtras : kSelectExtras)) {}

void ScanStore::layout(const FileLayout& found) {
  incremental_vacuum_ = found.incremental_vacuum;
  earlier_matches_ = found.earlier_matches;
}

void ScanStore::drop_matches(const std::string& id, std::int64_t from) {
  std::vector<const char*> tables = {"matches", "pictures"};
  if (earlier_matches_) tables.push_back("earlier_matches");
  for (const char* table : tables) {
    Statement drop(db_, std::string("DELETE FROM ") + table + " WHERE scan_id = ?1 AND n >= ?2");
    drop.bind(1, id).bind(2, from).run();
  }
  if (earlier_matches_ && from == 0) {
    Statement drop(db_, "DELETE FROM earlier_texts WHERE scan_id = ?1");
    drop.bind(1, id).run();
  }
}

ScanStore::Opened ScanStore::open(const std::filesystem::path& file, int busy_timeout_ms) {
  Opened opened;
  std::error_code ec;
  std::filesystem::path wal = file;
  wal += "-wal";
  opened.unclean = std::filesystem::file_size(wal, ec) > 0 && !ec;
  // Damage an earlier check found.
  const std::filesystem::path note = damage_note(file);
  std::optional<std::string> found;
  if (std::filesystem::exists(note, ec)) {
    std::ifstream in(note);
    found = "found damaged: " + std::string(std::istreambuf_iterator<char>(in), {});
  }
  if (!found) {
    try {
      opened.store.reset(new ScanStore(file, busy_timeout_ms));
      return opened;
    } catch (const SqliteError& e) {
      // Another copy of the service in the middle of a long write is not
      // damage, nor is a disk that is full or will not be written.
      if (!is_damage(e) || !std::filesystem::is_regular_file(file, ec)) throw;
      found = e.what();
    }
  }
  if (std::filesystem::is_regular_file(file, ec)) {
    std::filesystem::path aside = move_aside(file);
    opened.notice = "The scan database " + file.string() + " could not be read (" + *found +
                    "); it was moved to " + aside.string() + " and a new one started.";
  }
  std::filesystem::remove(note, ec);
  opened.unclean = false;
  opened.store.reset(new ScanStore(file, busy_timeout_ms));
  return opened;
}

std::optional<std::string> ScanStore::check(const std::filesystem::path& file,
                                            std::stop_token stop) {
  std::string found;
  try {
    Database db(file.string());
    sqlite3_busy_timeout(db.handle(), 5000);
    // SQLite calls this every few thousand steps of the check; a stop
    // interrupts it there.
    sqlite3_progress_handler(
        db.handle(), 10000,
        [](void* token) { return static_cast<std::stop_token*>(token)->stop_requested() ? 1 : 0; },
        &stop);
    Statement check(db, "PRAGMA quick_check");
    if (!check.step()) return std::nullopt;
    found = check.text(0);
    check.reset();
    if (found == "ok") return std::nullopt;
  } catch (const SqliteError& e) {
    if (!is_damage(e)) return std::nullopt;
    found = e.what();
  }
  note_damage(file, found);
  return found;
}

void ScanStore::save(const ScanRow& row, const std::vector<NewMatch>& matches) {
  Changes changes;
  changes.matches = matches;
  save(row, changes);
}

void ScanStore::save(const ScanRow& row, const Changes& changes) {
  MutexLock lock(mu_);
  Transaction t(db_);
  try {
    if (changes.keep_matches) drop_matches(row.id, *changes.keep_matches);
    if (changes.keep_notes) {
      Statement drop(db_, "DELETE FROM notes WHERE scan_id = ?1 AND n >= ?2");
      drop.bind(1, row.id).bind(2, *changes.keep_notes).run();
    }
    if (changes.keep_seen) {
      Statement drop(db_, "DELETE FROM seen WHERE scan_id = ?1 AND n >= ?2");
      drop.bind(1, row.id).bind(2, *changes.keep_seen).run();
    }
    upsert_.bind(1, row.id)
        .bind(2, row.started_at)
        .bind_optional(3, row.ended_at)
        .bind(4, row.mode)
        .bind(5, row.box_json)
        .bind(6, row.reference)
        .bind(7, row.params_json)
        .bind(8, row.phase)
        .bind(9, row.counters_json)
        .bind(10, std::int64_t{row.completed ? 1 : 0})
        .bind_optional(11, row.error)
        .bind_optional(12, row.resume_json)
        .bind(13, std::int64_t{row.cancelled ? 1 : 0})
        .bind_optional(14, row.state);
    upsert_.run();
    for (const NewMatch& m : changes.matches) {
      insert_match_.bind(1, row.id).bind(2, m.n).bind(3, m.result);
      insert_match_.run();
      insert_picture_.bind(1, row.id)
          .bind(2, m.n)
          .bind_blob(3, m.picture)
          .bind_optional(4, m.detail);
      insert_picture_.run();
    }
    for (const auto& [n, text] : changes.notes) {
      insert_note_.bind(1, row.id).bind(2, n).bind(3, text);
      insert_note_.run();
    }
    std::int64_t n = changes.seen_from;
    for (const SeenEntry& e : changes.seen) {
      insert_seen_.bind(1, row.id)
          .bind(2, n++)
          .bind(3, e.a)
          .bind(4, e.b)
          .bind_optional(5, e.zoom)
          .bind(6, e.score);
      insert_seen_.run();
    }
  } catch (...) {
    upsert_.reset();
    insert_match_.reset();
    insert_picture_.reset();
    insert_note_.reset();
    insert_seen_.reset();
    throw;
  }
  t.commit();
}

std::vector<std::string> ScanStore::notes(const std::string& id, std::int64_t count) {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  Statement q(db_, "SELECT note FROM notes WHERE scan_id = ?1 AND n < ?2 ORDER BY n");
  q.bind(1, id).bind(2, count);
  while (q.step()) out.push_back(q.text(0));
  return out;
}

std::vector<SeenEntry> ScanStore::seen(const std::string& id, std::int64_t from,
                                       std::int64_t limit) {
  MutexLock lock(mu_);
  std::vector<SeenEntry> out;
  Statement q(db_,
              "SELECT a, b, zoom, score FROM seen WHERE scan_id = ?1 AND n >= ?2 "
              "ORDER BY n LIMIT ?3");
  q.bind(1, id).bind(2, from).bind(3, limit);
  while (q.step()) {
    out.push_back(SeenEntry{q.integer(0), q.integer(1), q.optional_integer(2), q.integer(3)});
  }
  return out;
}

std::int64_t ScanStore::seen_count(const std::string& id) {
  MutexLock lock(mu_);
  // A search of the key's last entry, not a walk through the list.
  Statement q(db_, "SELECT max(n) FROM seen WHERE scan_id = ?1");
  q.bind(1, id);
  if (!q.step()) return 0;
  const std::optional<std::int64_t> last = q.optional_integer(0);
  return last ? *last + 1 : 0;
}

std::vector<StoredScan> ScanStore::load_all() {
  std::vector<StoredScan> out = load_rows();
  for (StoredScan& s : out) s.matches = matches(s.row.id);
  return out;
}

std::vector<std::string> ScanStore::matches(const std::string& id, bool* earlier) {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  Statement q(db_, "SELECT result FROM matches WHERE scan_id = ?1 ORDER BY n");
  q.bind(1, id);
  while (q.step()) out.push_back(q.text(0));
  if (earlier) {
    *earlier = false;
    if (earlier_matches_) {
      Statement any(db_, "SELECT 1 FROM earlier_texts WHERE scan_id = ?1");
      *earlier = any.bind(1, id).step();
    }
  }
  return out;
}

void ScanStore::renew_matches(const std::string& id,
                              const std::vector<std::pair<std::int64_t, std::string>>& texts) {
  MutexLock lock(mu_);
  if (!earlier_matches_) return;
  Transaction t(db_);
  Statement renew(db_, "UPDATE matches SET result = ?3 WHERE scan_id = ?1 AND n = ?2");
  for (const auto& [n, text] : texts) renew.bind(1, id).bind(2, n).bind(3, text).run();
  Statement done(db_, "DELETE FROM earlier_texts WHERE scan_id = ?1");
  done.bind(1, id).run();
  t.commit();
}

std::vector<StoredScan> ScanStore::load_rows() {
  MutexLock lock(mu_);
  std::vector<StoredScan> out;
  Statement scans(
      db_,
      "SELECT id, started_at, ended_at, mode, box, reference, params, phase, counters, "
      "completed, error, resume, cancelled, state FROM scans ORDER BY started_at, rowid");
  while (scans.step()) {
    StoredScan s;
    s.row.id = scans.text(0);
    s.row.started_at = scans.text(1);
    s.row.ended_at = scans.optional_text(2);
    s.row.mode = scans.text(3);
    s.row.box_json = scans.text(4);
    s.row.reference = scans.text(5);
    s.row.params_json = scans.text(6);
    s.row.phase = scans.text(7);
    s.row.counters_json = scans.text(8);
    s.row.completed = scans.integer(9) != 0;
    s.row.error = scans.optional_text(10);
    s.row.resume_json = scans.optional_text(11);
    s.row.cancelled = scans.integer(12) != 0;
    s.row.state = scans.optional_text(13);
    out.push_back(std::move(s));
  }
  // A search of the key's last entry, not a walk through the matches.
  Statement last(db_, "SELECT max(n) FROM matches WHERE scan_id = ?1");
  for (StoredScan& s : out) {
    last.bind(1, s.row.id);
    if (last.step() && last.optional_text(0)) s.match_count = last.integer(0) + 1;
    last.reset();
  }
  return out;
}

std::optional<MatchExtras> ScanStore::match_extras(const std::string& id, std::int64_t n) {
  MutexLock lock(mu_);
  select_extras_.bind(1, id).bind(2, n);
  std::optional<MatchExtras> found;
  try {
    if (select_extras_.step())
      found = MatchExtras{select_extras_.optional_blob(0), select_extras_.optional_text(1)};
  } catch (...) {
    select_extras_.reset();
    throw;
  }
  select_extras_.reset();
  return found;
}

bool ScanStore::remove(const std::string& id) {
  bool removed = false;
  {
    MutexLock lock(mu_);
    Transaction t(db_);
    drop_matches(id, 0);
    Statement del_notes(db_, "DELETE FROM notes WHERE scan_id = ?1");
    del_notes.bind(1, id).run();
    Statement del_seen(db_, "DELETE FROM seen WHERE scan_id = ?1");
    del_seen.bind(1, id).run();
    Statement del_scan(db_, "DELETE FROM scans WHERE id = ?1");
    del_scan.bind(1, id).run();
    removed = sqlite3_changes(db_.handle()) > 0;
    t.commit();
  }
  // The scan is gone whatever happens here: space not given back now (the
  // file is busy, say) goes back after a later removal.
  try {
    while (give_back_space()) {
    }
  } catch (const SqliteError&) {
  }
  return removed;
}

bool ScanStore::give_back_space() {
  MutexLock lock(mu_);
  if (!incremental_vacuum_) return false;
  Statement count(db_, "PRAGMA freelist_count");
  const std::int64_t before = count.step() ? count.integer(0) : 0;
  count.reset();
  if (before == 0) return false;
  db_.exec("PRAGMA incremental_vacuum(" + std::to_string(kPagesPerStep) + ")");
  const std::int64_t after = count.step() ? count.integer(0) : 0;
  count.reset();
  return after > 0 && after < before;
}

}  // namespace quillmer::store
