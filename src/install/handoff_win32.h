// The service's hand-off pipe. A scan run by a user who may not write the
// machine data directory (its rights are for SYSTEM and the
// administrators) cannot quarantine what it finds; it hands each detected
// path to the running service, which inspects the file again itself and
// quarantines it by the usual rules. Only local callers are accepted.
#pragma once

#include "install/handoff.h"

#define TG_HANDOFF_PIPE "\\\\.\\pipe\\Tallowguard_Quarantine"

// Starts the pipe's server thread (the service; the manual --service run).
void handoff_server_start();
// Ends the server thread and waits for it.
void handoff_server_stop();
// What the service does with one request's path: inspect the file afresh,
// and quarantine it when it holds a threat. The program's own files are
// refused.
HandoffAnswer handoff_handle(const std::string& path);

// Sends one path to the service and reads its answer; false when no
// service answered (no pipe, or it broke off).
bool handoff_send(const char* path, HandoffAnswer* out);
// Sends raw request bytes (tests); false when no answer came.
bool handoff_send_raw(const std::string& request, std::string* answer);

// Whether this process can create files in the folder `dir`.
bool data_dir_writable(const char* dir);
// The check the scans use; tests replace it.
extern bool (*g_data_dir_writable)(const char* dir);
