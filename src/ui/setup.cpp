/*
 * Joins progress lines with CR LF, refusing any line that would reach TG_SETUP_LOG_SIZE bytes.
 */
#include "ui/setup.h"

#include "ui/limits.h"

#include <cstring>

bool setup_progress_append(std::string* text, const char* line)
{
    const size_t add = strlen(line);
    if (text->size() + add + 3 >= TG_SETUP_LOG_SIZE)
        return false;
    if (!text->empty())
        *text += "\r\n";
    *text += line;
    return true;
}
