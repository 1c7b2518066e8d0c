// Web protection, the pure part: the agent's section of the hosts file,
// cut out of the file's text and written anew.
//
// The section is the line "# >>> Tallowguard Web Protection BEGIN", one
// line "0.0.0.0 <domain>" for each blocked domain, and the line
// "# <<< Tallowguard Web Protection END", each ending in CR LF.
#pragma once

#include <string>
#include <vector>

extern const char* const TG_HOSTS_BEGIN;
extern const char* const TG_HOSTS_END;

// Whether a domain may stand in the hosts file: not empty, no byte below 33
// or above 127 (control characters, blanks, anything not ASCII) and no "#".
bool hosts_domain_ok(const std::string& domain);

// Whether the text holds a BEGIN marker line.
bool hosts_has_section(const std::string& text);

// The text without the agent's section(s): from each BEGIN marker line
// through the line break after its END marker line, and, when nothing
// follows, the blank lines directly before BEGIN (the line before them
// keeps its own line break). A BEGIN without an END loses only itself and the
// run of lines right after it that have the section's own form ("0.0.0.0 " and a domain): every
// other line of the user stays.
std::string hosts_cut_section(const std::string& text);

// The whole new text: `text` without its section, CR LF when it does not
// end in a line break, then the section with the domains that pass
// hosts_domain_ok (in order; the others are left out).
std::string hosts_with_section(const std::string& text, const std::vector<std::string>& domains);
