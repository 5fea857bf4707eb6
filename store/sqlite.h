// A small RAII layer over SQLite's C API: a connection that closes itself
// and prepared statements that finalize themselves. Every failure becomes a
// SqliteError carrying SQLite's result code and message.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace quillmer::store {

class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  // The primary result code (SQLITE_BUSY, SQLITE_CORRUPT, SQLITE_FULL, ...).
  int code() const { return code_ & 0xff; }

 private:
  int code_;
};

class Statement;

class Database {
 public:
  // Opens (creating when missing) the file for reading and writing.
  explicit Database(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs one or more statements that take no parameters and return no rows
  // of interest.
  void exec(const std::string& sql);
  Statement prepare(std::string_view sql);
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Database& db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;

  // Parameters are numbered from 1, as in SQLite.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_optional(int index, const std::optional<std::string>& text);  // NULL when empty
  Statement& bind_optional(int index, std::optional<std::int64_t> value);       // likewise
  // The bytes as a BLOB; NULL when there are none.
  Statement& bind_blob(int index, std::string_view bytes);

  // Steps once: true while a row is ready, false when done.
  bool step();
  // Steps to the end, for statements that return no rows.
  void run();
  // Ready for the next use with new parameters.
  void reset();

  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  // A BLOB's bytes; nullopt for NULL.
  std::optional<std::string> optional_blob(int column) const;
  std::int64_t integer(int column) const;
  std::optional<std::int64_t> optional_integer(int column) const;  // nullopt for NULL

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE on construction, ROLLBACK on destruction unless commit()
// ran: one logical write, whole or not at all.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Database& db_;
  bool done_ = false;
};

}  // namespace quillmer::store
