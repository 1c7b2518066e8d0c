// The setup window's progress text, the pure part: lines joined by CR LF
// and kept below TG_SETUP_LOG_SIZE bytes.
#pragma once

#include <string>

// Appends `line` to `text` (after CR LF unless it is the first line) when
// the current length plus the line plus 3 stays below TG_SETUP_LOG_SIZE;
// otherwise drops it and returns false.
bool setup_progress_append(std::string* text, const char* line);
