// Whole databases at once, for the admin command: a copy of an SQLite file
// into an empty PostgreSQL database (moving a fleet up), and backups of
// either.
#pragma once

#include <string>

// Copies every row of the SQLite database `from` into the PostgreSQL
// database `to` (a libpq URI), keeping ids, token hashes and times, so that
// agents and console users carry on as they were. Both are first brought up
// to the newest schema; `to` must hold no agents, users or reports yet. One
// transaction: on failure nothing is copied. *summary says how many rows of
// each table went; false with *err on failure.
bool store_copy_to_pg(const char* from, const char* to, std::string* summary, std::string* err);

// A consistent copy of the database `db` at `to`, which must not exist
// (made owner-only): SQLite's online backup (the server may keep running),
// or for PostgreSQL pg_dump's custom format (pg_restore reads it), run with
// the database's URI. false with *err on failure.
bool store_backup(const char* db, const char* to, std::string* err);
