// The fleet calls of the protection loop: enrolment, heartbeat with its
// remote-command queue (the update check is in update_win32.h). All of them run on the
// protection loop's thread (the command queue has no lock).
#pragma once

#include <cstddef>

// How an enrolment went: Done also when there was nothing to do
// (standalone, or already enrolled); Refused when the server turned the
// registration down with 403 (no enrolment secret, or not a valid one);
// Failed for anything else (offline, another refusal, a bad answer).
enum class CloudEnrol { Done, Failed, Refused };
// Registers with the server of config.ini, sending its enrol_secret when
// there is one; the secret is removed from config.ini with the enrolment
// stored. It is never logged.
CloudEnrol cloud_enrol();
// 1 when cloud_enrol gives Done, else 0.
int cloud_register();
// Reads the cloud state again, enrols first when a server is set but the
// agent is not enrolled with it (--set-server forgets an enrolment), and
// sends one heartbeat. 1 when the server answered, 0 when standalone, when
// the enrolment failed or the request failed.
int cloud_heartbeat();
// Takes the oldest queued remote command into `dest` (cut to `size`):
// 1, or 0 when the queue is empty.
int cloud_pop_command(char* dest, size_t size);
// Records the outcome of the command popped last (when the server gave it
// an id): acknowledged from the next heartbeat on, and kept in the data
// folder so that it never runs again. The runner records "failed, did not
// finish" before it starts, so that a command that ends the process or is
// cut short by a crash is not run twice either.
void cloud_command_outcome(int ok, const char* text);
// The last heartbeat before the agent stops, carrying `reason` (one of the
// TG_STOP_ reasons of fleet.h) and the acknowledgements still due. Waits
// at most 3 s for the answer, then leaves the request behind. 1 when the
// server took it; 0 when standalone, not enrolled, refused or too slow.
int cloud_farewell(const char* reason);
