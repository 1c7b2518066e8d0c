// The service's hand-off pipe. A scan run by a user who may not write the
// machine data directory (its rights are for SYSTEM and the
// administrators) cannot quarantine what it finds; it hands each detected
// path to the running service, which inspects the file again itself and
// quarantines it by the usual rules. Only local callers are accepted.
#pragma once

#include "common/win.h"
#include "install/handoff.h"

#define TG_HANDOFF_PIPE "\\\\.\\pipe\\Tallowguard_Quarantine"

// Starts the pipe's server threads (the service; the manual --service run)
// and returns once the pipe is there (or could not be made).
void handoff_server_start();
// Ends the server thread and waits for it.
void handoff_server_stop();
// What the service does with one request's path for the client whose
// token is `caller`: nothing unless the caller could delete the file itself
// (DENIED); otherwise inspect the file afresh, and quarantine it when it
// holds a threat found by signature. The program's own files are refused.
HandoffAnswer handoff_handle(const std::string& path, HANDLE caller);
// Whether the holder of `token` may delete the file open as `file` (named
// `path`): DELETE on the file, or FILE_DELETE_CHILD on its folder.
bool caller_may_delete(HANDLE token, HANDLE file, const char* path);
// The check the service uses; tests replace it (Wine keeps no ACLs).
extern bool (*g_caller_may_delete)(HANDLE token, HANDLE file, const char* path);

// Sends one path to the service and reads its answer; false when no
// service answered (no pipe, or it broke off).
bool handoff_send(const char* path, HandoffAnswer* out);
// Sends raw request bytes (tests); false when no answer came.
bool handoff_send_raw(const std::string& request, std::string* answer);

// Whether this process can create files in the folder `dir`.
bool data_dir_writable(const char* dir);
// The check the scans use; tests replace it.
extern bool (*g_data_dir_writable)(const char* dir);
