// Windows service facts (pure).
#pragma once

#define TG_SERVICE_NAME "Tallowguard"
#define TG_SERVICE_DISPLAY_NAME "Tallowguard Protection Service"
#define TG_SERVICE_DESCRIPTION                                                                     \
    "Real-time antivirus protection: multi-user file monitoring, scheduled scans, automatic "      \
    "quarantine, and managed updates."

// "STOPPED", "STARTING", "STOPPING", "RUNNING", "RESUMING", "PAUSING",
// "PAUSED" for the states 1..7; "unknown" otherwise.
const char* service_state_word(unsigned long state);
