// The one-shot commands of the command line. Each opens the console, does
// its work and returns the process exit code.
#pragma once

#include "common/win.h"

int cmd_status();
// The installed copy started without arguments: status, then wait for Enter.
int cmd_installed_status();
// `--set-server <url> [--enrol-secret S]`: stores the server (forgetting the
// old enrolment); with S, stores it and registers at once: 1 when the
// server refuses (or S is of the wrong form), 0 when registered or when the
// server cannot be reached (the service registers later).
int cmd_set_server(const char* url, const char* enrol_secret);
// `--register`: 0 when enrolled (or standalone), 1 when it failed or was refused.
int cmd_register();
// `--heartbeat`: always 0; prints whether the server answered.
int cmd_heartbeat();
int cmd_quarantine_list();
// `--service` (protection engine): the service dispatcher, or the loop run by hand.
int cmd_service();

// The single-instance check of the loop run by hand, on the mutex `name`.
enum class InstanceClaim {
    First,      // no other instance: *mutex holds the mutex until the loop ends
    Running,    // another instance holds the mutex
    Unverified, // the mutex can be neither created nor opened (access denied, or
                // another kind of object holds the name): refuse as if one ran
};
InstanceClaim instance_claim(const char* name, HANDLE* mutex, DWORD* err);

// Prints that `option` is not available in this build; exit code 1.
int cmd_not_available(const char* option);
