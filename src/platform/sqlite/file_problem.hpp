// What a failure on a database file means for the person who has to act on it, told from SQLite's
// error and the file itself: the path is a directory, the disk is full, the file (or its directory)
// may not be written by this user, the file is a database cut short or overwritten, or it holds no
// database at all. Each store words the problem for its own file.
#pragma once

#include <filesystem>
#include <string>

#include "platform/sqlite/sqlite.hpp"

namespace kelo::sqlite {

enum class FileProblem { None, Directory, DiskFull, NotWritable, Damaged, NoDatabase };

struct FileDiagnosis {
  FileProblem problem = FileProblem::None;
  // NotWritable: what may not be written and why: "/p/.kelo/events.db is read-only for this user",
  // "the directory /p/.kelo is on a read-only file system".
  std::string detail{};
  // NotWritable: it is the directory (where SQLite writes the file and its -wal and -shm files).
  bool directory = false;
};

// The problem behind `e`, met on the database file `path`. A failure to write is looked at only when
// `writing` (a reader never writes, so its failures say nothing of write permission). A missing
// directory is no problem of the file's: its callers say so themselves.
FileDiagnosis diagnose_file_failure(const Error& e, const std::filesystem::path& path, bool writing);

// SQLite's codes for a file it cannot read as a database: CORRUPT, NOTADB (and their extended forms).
bool is_damage_code(int code);

// Whether the file at `path` holds no SQLite database at all (rather than a damaged one): it does
// not begin with SQLite's header, and it is no whole number of pages or its start reads as text.
// A database overwritten from its start keeps its size in pages and its binary contents.
bool holds_no_database(const std::filesystem::path& path);

}  // namespace kelo::sqlite
