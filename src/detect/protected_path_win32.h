// The files a verdict leaves in place: those of the Windows folder and the
// Program Files folders of this machine under a heuristic verdict alone (see
// protected_path.h), found once per process, and the system hosts file under
// any verdict. Any number of threads may call this at once.
#pragma once

#include "common/limits.h"
#include "detect/outcome.h"

#include <cstddef>

// Size of the reason verdict_kept_in_place writes: a folder path and its kind.
constexpr size_t TG_KEPT_WHY_SIZE = TG_PATH_SIZE + 64;

// Whether the verdict `threat` on the file `path` leaves it in place: any
// verdict on the system hosts file (which web protection itself writes; a
// hosts file taken away breaks name resolution), and a heuristic verdict on a
// file under the Windows folder or a Program Files folder. Then `why` (of
// why_size bytes, TG_KEPT_WHY_SIZE is enough) receives the reason, "the
// system hosts file", "heuristic verdict under the system folder <folder>" or
// "heuristic verdict under the programs folder <folder>". The path is
// compared as given and, when the file opens, in its final form (links, short
// names and other drive names of the same folder resolved), so that a walk of
// another name of the folder leaves its files in place too. False for
// signature and EICAR verdicts on any other file (why is then "").
bool verdict_kept_in_place(const char* path, const char* threat, char* why, size_t why_size);

// Where `path` lies as the rules above see it, whatever the verdict: the
// hosts file, a system or programs folder (then `why` names it as above,
// "heuristic verdict under the ... folder <folder>"), or elsewhere ("").
PlaceKind protected_place(const char* path, char* why, size_t why_size);
