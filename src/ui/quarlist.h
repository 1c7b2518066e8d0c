// The quarantine window's rows: every record of quarantine.db, read with the
// same rules as the command line's listing.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct QuarRow {
    long id;
    std::string date;   // second field
    std::string path;   // third field, the original path
    std::string threat; // fourth field, up to the next '|'
    std::string rule;   // fifth field, the rest of the line ("" without one)
};

// The rows of db (len bytes; null when len is 0), in file order: every line
// (cut at its first CR or LF, only its first 2047 characters read) with at
// least three '|'. Lines with fewer are skipped.
std::vector<QuarRow> quar_rows(const char* db, size_t len);
