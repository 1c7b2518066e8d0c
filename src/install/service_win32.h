// The "Tallowguard" Windows service in the local Service Control Manager:
// query, register (or refresh), start, stop, remove. Each call opens the
// manager and the service, does one thing, logs and closes both.
#pragma once

#include "common/win.h"

#include <cstddef>
#include <winsvc.h>

// Whether the "Tallowguard" service is registered; fills its state word
// (at most 31 characters) when it is. Nothing is logged.
bool service_query(char* state, size_t size);
// Registers the service with "\"<exe>\" --service" as its binary path, or
// refreshes the binary path of the one registered; then sets its recovery
// actions (a failure is a WARN) and its description. False when the
// manager cannot be opened or the service can be neither created nor found.
bool service_register(const char* exe);
// Asks the manager to start the service; true when started or running.
bool service_start();
// Sends the stop control and waits up to 20 s for the stopped state.
void service_stop();
// Stops the service, then deletes its registration.
void service_remove();

// Sets the recovery actions (three restarts after 60 s, reset after a day;
// a failure is logged as WARN) and the description of the open service.
void service_set_recovery(SC_HANDLE svc);

// The configuration call that sets the recovery actions and the
// description; tests replace it to see what is asked for.
extern BOOL(WINAPI* g_service_config2)(SC_HANDLE service, DWORD level, LPVOID info);
