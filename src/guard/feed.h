// The threat feed as the fleet server sends it: one JSON object with the
// string arrays "domains" and "ips".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Reads the two arrays of the feed text (`len` bytes). Fields come from the
// top-level object only; at most TG_FEED_MAX_ENTRIES strings of each are
// taken, each cut to TG_FEED_ENTRY_MAX bytes; empty strings and elements
// that are not strings are dropped. A missing array reads as empty. false
// (both lists empty) when the text is not one JSON object, when an array
// field holds something else, or when neither array is there: such an
// answer is no feed. *more_domains (when given) says whether the domains
// array held more usable strings than were taken.
bool feed_read(const char* text, size_t len, std::vector<std::string>* domains,
               std::vector<std::string>* ips, bool* more_domains = nullptr);
