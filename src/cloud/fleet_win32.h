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
