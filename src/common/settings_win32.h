// The settings files config.ini and stats.ini, and the lifetime counters.
#pragma once

#include <cstddef>

// Reads `key` from a key=value file; `def` when the file or key is missing
// (config_get and stats_get take the default from the settings table).
void settings_read(const char* path, const char* key, char* out, size_t size, const char* def);
// Sets `key` to `value`, keeping every other line; false when the file
// could not be written.
bool settings_write(const char* path, const char* key, const char* value);
// Sets `count` keys in one rewrite: all of them are written, or (false) none.
bool settings_write_keys(const char* path, const char* const* keys, const char* const* values,
                         size_t count);
// Readers of one setting with its default from the settings table
// (common/settings_table.h): the text cut to size, a Number held within its
// range, a Switch on when its value is "1".
void config_get(const char* key, char* out, size_t size);
long config_number(const char* key);
bool config_switch(const char* key);
// Writers of config.ini and stats.ini: only a key the settings table holds
// for that file is written (any other is refused, false, with a WARN line).
bool config_set(const char* key, const char* value);
// Sets `count` keys of config.ini in one rewrite: all of them, or (false)
// none.
bool config_set_keys(const char* const* keys, const char* const* values, size_t count);
// Writes a switch as "1" or "0" and logs INFO "<what> enabled" or "<what>
// disabled" (after WARN "<area>: cannot write <key>" when the write fails).
void config_switch_set(const char* key, int on, const char* area, const char* what);
// Creates config.ini with the table's initial lines when it does not exist yet.
void config_write_default();
void stats_get(const char* key, char* out, size_t size);
bool stats_set(const char* key, const char* value);

// Files scanned and threats detected. Each process adds its own increments
// to the values in stats.ini when it saves, so runs that overlap never undo
// each other's counts.
void counters_load();
void counters_save();
void counters_add_scanned(long n);
void counters_add_detected(long n);
long counters_scanned();
long counters_detected();
