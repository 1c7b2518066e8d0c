// Advanced real-time protection: the thread of the process guard, the
// ransomware heuristic and the USB guard, their switches, their start and
// stop. What the three share (the engine link, the waits, the trusted
// folders) is their context, guard/context_win32.h, which this thread hands
// each of them. A detection goes through detection_act
// (detect/outcome_win32.h) as any other.
//
// The three guards run on one thread of their own (every thread costs
// about 1 MB under Wine however idle it is): one wait takes the engine's
// wake event, the Documents folder's change records and the two polls, so a
// stop ends the thread at once and switching a guard makes it idle or busy
// again at its next round.
#pragma once

#include "common/win.h"
#include "guard/context_win32.h"

#include <cstddef>
#include <cstdint>

// The guards' waits: the shipped values unless a test changes them before
// advanced_rtp_start.
extern RtpTimings g_rtp_timings;
RtpTimings rtp_timings_shipped();

// What the guards take from the engine; filled by the engine before
// advanced_rtp_start.
void advanced_rtp_link(const RtpLink& link);

// Starts the guard thread on the first call (INFO "rtp: advanced real-time
// protection started"); later calls do nothing until advanced_rtp_stop.
void advanced_rtp_start();
// After the engine's stop flag is set: waits up to TG_RTP_STOP_WAIT_MS for
// the guard thread to end, closes its handle and allows a new start.
void advanced_rtp_stop();
constexpr DWORD TG_RTP_STOP_WAIT_MS = 5000;
// Whether the guard thread is running.
bool advanced_rtp_running();

// Set the switches in config.ini (read by advanced_rtp_enabled and
// usb_guard_enabled, guard/context_win32.h): each writes its switch and logs
// INFO "advanced real-time protection %s" or "usb guard %s" with "enabled"
// or "disabled".
void advanced_rtp_set(int on);
void usb_guard_set(int on);
