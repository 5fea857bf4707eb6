// The scan store: every scan the service has started, kept in one SQLite
// database (WAL mode) so that its matches and progress outlive the process.
// It stores what the server hands it, as text: JSON members are written and
// read back exactly as given, so numbers keep their form. It knows nothing
// about HTTP, engines or the registry. Beside each match it keeps a picture
// (bytes, as given) and a detail text, in a table of their own: reading a
// scan's matches never reads their pictures.
//
// Thread-safe: one connection, guarded by a mutex inside the store. Several
// processes may open the same file; SQLite's locking keeps the file whole,
// and a write waits up to a few seconds for another process's write.
//
// Opening costs the same at any size: nothing reads the whole file then. A
// whole-file check (check()) runs only when there is a reason, on a
// connection of its own, beside the store's work; damage it finds is noted
// beside the file, and the next open() moves the file aside. A file made by
// this version gives the space of deleted scans back to the file system; one
// made by an earlier release keeps it for later matches instead (a VACUUM
// while the service is stopped switches it over).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "store/sqlite.h"

namespace quillmer::store {

// The current time, UTC, in a strftime format ("%Y-%m-%dT%H:%M:%SZ").
std::string utc_time(const char* format);

// One scan's row: everything but its matches.
struct ScanRow {
  std::string id;
  std::string started_at;  // UTC, ISO 8601 ("2026-12-15T11:45:00Z")
  std::optional<std::string> ended_at;
  std::string mode;
  std::string box_json;     // the search box
  std::string reference;    // the stored photo's file name
  std::string params_json;  // the scan's parameters, never a provider key
  std::string phase;
  std::string counters_json;
  bool completed = false;
  std::optional<std::string> error;
  std::optional<std::string> resume_json;  // where an interrupted scan carries on
  bool cancelled = false;                  // its user cancelled it
  // How it stands: "running", "done", "cancelled", "failed" or
  // "interrupted"; none for a scan kept by an earlier release.
  std::optional<std::string> state;
};

struct StoredScan {
  ScanRow row;
  std::vector<std::string> matches;  // each match's JSON text, in the order found
  // One past the highest index among its matches: their number, as a scan
  // writes them (from 0, none left out).
  std::int64_t match_count = 0;
};

// A match to add with a save: its index in the scan's list and its JSON
// text, and what is kept beside it for a person to look at.
struct NewMatch {
  NewMatch(std::int64_t n_, std::string result_, std::string picture_ = {},
           std::optional<std::string> detail_ = std::nullopt)
      : n(n_),
        result(std::move(result_)),
        picture(std::move(picture_)),
        detail(std::move(detail_)) {}

  std::int64_t n = 0;
  std::string result;
  std::string picture;                // JPEG bytes; empty: none
  std::optional<std::string> detail;  // JSON text
};

// What is kept beside a match's JSON text.
struct MatchExtras {
  std::optional<std::string> picture;  // JPEG bytes
  std::optional<std::string> detail;   // JSON text
};

// A candidate the scan scored, kept in a few bytes: a point as its latitude
// and longitude in millionths of a degree (a and b, zoom none), or a map tile
// as its x and y (a and b) at its zoom; its score in tenths of a percent.
struct SeenEntry {
  std::int64_t a = 0, b = 0;
  std::optional<std::int64_t> zoom;
  std::int64_t score = 0;

  bool operator==(const SeenEntry&) const = default;
};

// A note its engine made for resuming the scan: its index among the scan's
// notes and its JSON text.
using NewNote = std::pair<std::int64_t, std::string>;

// What a save writes beside the row, in the same transaction.
struct Changes {
  std::vector<NewMatch> matches;
  std::vector<NewNote> notes;
  // Scored candidates, the first at index seen_from, the others after it.
  std::vector<SeenEntry> seen;
  std::int64_t seen_from = 0;
  // Set when a scan goes back to a checkpoint (or, for the notes, ends):
  // its matches, notes and scored candidates from these indexes on are
  // dropped first.
  std::optional<std::int64_t> keep_matches, keep_notes, keep_seen;
};

struct FileLayout;

class ScanStore {
 public:
  struct Opened {
    std::unique_ptr<ScanStore> store;
    // Set when the file could not be used and was moved aside: says so and
    // where it went, for the console.
    std::optional<std::string> notice;
    // The file was not closed cleanly (its write-ahead log was left behind,
    // which SQLite has now replayed): a reason to check() it.
    bool unclean = false;
  };

  // Opens the database at `file`, creating it (and nothing else) when
  // missing. A file that is not a database, one that SQLite reports damaged
  // while opening it, one that check() found damaged, or one written by a
  // newer version is renamed "<file>.damaged-<UTC time>" (with its -wal and
  // -shm companions) and a new one takes its place. Any other failure
  // (the file cannot be opened, an I/O error, a full disk, a read-only file
  // system, another process holding it locked for too long) leaves the file
  // as it is and throws SqliteError.
  // busy_timeout_ms: how long a write waits for another process's write.
  static Opened open(const std::filesystem::path& file, int busy_timeout_ms = 5000);

  // Reads the whole database at `file` on a connection of its own (PRAGMA
  // quick_check), never holding up a store open on it. When SQLite finds it
  // damaged, notes that beside the file (note_damage) and answers what it
  // found; nullopt when it is whole, or when the check could not finish (it
  // was stopped, the file is busy or unreadable), which says nothing of it.
  static std::optional<std::string> check(const std::filesystem::path& file,
                                          std::stop_token stop = {});

  // Inserts or replaces the scan's row and appends `matches`, in one
  // transaction: a reader never sees matches without the progress saved
  // with them. Throws SqliteError when the write fails (a full disk, say);
  // nothing of it is then kept.
  void save(const ScanRow& row, const Changes& changes);
  void save(const ScanRow& row, const std::vector<NewMatch>& matches = {});

  // The scan's first `count` notes, in the order made.
  std::vector<std::string> notes(const std::string& id, std::int64_t count);

  // Every stored scan, oldest first, with the number of its matches but
  // not the matches themselves: what start-up reads, the same small amount
  // whatever the number of matches.
  std::vector<StoredScan> load_rows();
  // Every stored scan with its matches, oldest first (their JSON text
  // only: pictures are read one at a time, by match_extras).
  std::vector<StoredScan> load_all();
  // The JSON texts of the scan's matches, in the order found. When given,
  // `earlier` is set to whether they were kept by a release before pictures
  // had a table of their own, which may have written them in another form,
  // and not written anew since (renew_matches).
  std::vector<std::string> matches(const std::string& id, bool* earlier = nullptr);
  // Writes the texts of the scan's matches (index, text) anew, in this
  // release's form, and notes that they no longer are in another.
  void renew_matches(const std::string& id,
                     const std::vector<std::pair<std::int64_t, std::string>>& texts);

  // Up to `limit` of the scan's scored candidates from index `from` on, in
  // sweep order; and how many it has (one past the highest index).
  std::vector<SeenEntry> seen(const std::string& id, std::int64_t from, std::int64_t limit);
  std::int64_t seen_count(const std::string& id);

  // The picture and detail kept with match n of the scan; nullopt when the
  // scan has no such match.
  std::optional<MatchExtras> match_extras(const std::string& id, std::int64_t n);

  // Removes the scan, its matches, notes and scored candidates; false when there was no such
  // scan. Then gives the freed space back to the file system a step at a
  // time, letting other writes in between the steps.
  bool remove(const std::string& id);

 private:
  ScanStore(const std::filesystem::path& file, int busy_timeout_ms);
  // One step of giving free pages back; false once none are left to give.
  bool give_back_space() EXCLUDES(mu_);
  void layout(const FileLayout& found) REQUIRES(mu_);
  // Drops the scan's matches from index `from` on, with their pictures.
  void drop_matches(const std::string& id, std::int64_t from) REQUIRES(mu_);

  Mutex mu_;                                         // the connection serves one thread at a time
  bool incremental_vacuum_ GUARDED_BY(mu_) = false;  // the file gives freed space back
  // The file was brought up from schema 3 or before: the matches found then
  // keep their pictures and details in a table of their own shape.
  bool earlier_matches_ GUARDED_BY(mu_) = false;
  Database db_ GUARDED_BY(mu_);
  Statement upsert_ GUARDED_BY(mu_);
  Statement insert_match_ GUARDED_BY(mu_);
  Statement insert_picture_ GUARDED_BY(mu_);
  Statement insert_note_ GUARDED_BY(mu_);
  Statement insert_seen_ GUARDED_BY(mu_);
  Statement select_extras_ GUARDED_BY(mu_);
};

// Whether SQLite's error says the file itself is unusable: not a database,
// damaged, or of a newer schema. Other failures (an I/O error, a full disk,
// a lock held too long) say nothing of the file.
bool is_damage(const SqliteError& e);

// Notes beside `file` ("<file>-damage") that it was found damaged and why,
// so that the next ScanStore::open() moves it aside.
void note_damage(const std::filesystem::path& file, const std::string& why);

}  // namespace quillmer::store
