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

// Whether a feed domain may stand in the hosts file: a host name of at least
// two labels, each of 1 to 63 letters, digits and hyphens that neither
// begins nor ends with a hyphen, at most 253 characters in all, and not an
// IPv4 address (its last label all digits). So "localhost", IP literals,
// wildcards, "-flag" and anything with a blank, a "#" or a byte past ASCII
// are refused.
bool hosts_domain_ok(const std::string& domain);

// A refused feed domain as a log line names it: every byte of it, control
// bytes (NUL among them) written as "\xNN".
std::string hosts_domain_shown(const std::string& domain);

// Whether the hosts file's bytes are text the agent may rewrite: not UTF-16
// (a byte-order mark of either order, or any NUL byte).
bool hosts_text_ok(const std::string& text);

// Whether the text holds a BEGIN marker line.
bool hosts_has_section(const std::string& text);

// The text without the agent's section(s): from each BEGIN marker line
// through the line break after its END marker line, and, when nothing
// follows, the blank lines directly before BEGIN (the line before them
// keeps its own line break). A marker line is the marker and nothing else;
// a BEGIN without an END loses only itself: every line of the user stays.
std::string hosts_cut_section(const std::string& text);

// The whole new text: `text` without its section, CR LF when it does not
// end in a line break, then the section with the domains that pass
// hosts_domain_ok (in order; the others are left out).
std::string hosts_with_section(const std::string& text, const std::vector<std::string>& domains);
