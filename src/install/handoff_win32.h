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
// What the service does with one request's path for the client of `pipe`:
// the file is opened as the client (g_handoff_open_as_caller); nothing is
// done unless the client could open it for DELETE (DENIED; MISSING when
// there is no such file). Otherwise the file is inspected afresh through
// that handle, and moved or deleted through it when it holds a threat
// found by signature (or the test file); a heuristic verdict alone is
// reported and the file kept. The program's own files are refused.
HandoffAnswer handoff_handle(const std::string& path, HANDLE pipe);
// Opens `path` as the client of `pipe` (impersonating it), for DELETE and
// reading, without delete sharing; INVALID_HANDLE_VALUE with *err set when
// the client cannot.
HANDLE handoff_open_as_caller(HANDLE pipe, const char* path, DWORD* err);
// The open the service uses; tests replace it (Wine keeps no ACLs).
using HandoffOpen = HANDLE (*)(HANDLE pipe, const char* path, DWORD* err);
extern HandoffOpen g_handoff_open_as_caller;

// Whether the server end of `pipe` is the service's: the pipe is owned by
// SYSTEM or the administrators. A client lets the server act as itself (the
// service opens the file as the client), which a pipe of that name made by
// anyone else while no service runs must not do.
bool handoff_server_trusted(HANDLE pipe);

// Sends one path to the service and reads its answer; false when no
// service answered (no pipe, one that is not the service's, or it broke off).
bool handoff_send(const char* path, HandoffAnswer* out);
// Sends raw request bytes (tests); false when no answer came.
bool handoff_send_raw(const std::string& request, std::string* answer);

// Whether this process can create files in the folder `dir`.
bool data_dir_writable(const char* dir);
// The check the scans use; tests replace it.
extern bool (*g_data_dir_writable)(const char* dir);
