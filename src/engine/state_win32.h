// The protection engine's state, its configuration and its stop: what
// every engine file shares (the loop, the actions, the schedule, the
// watchers, the service control). A leaf of the engine: it includes no
// other engine file but the pure timings.
//
// State lives in g_engine. Its waits come from an EngineTimings, its clocks
// and the work it drives from function pointers, so that a test can run the
// real loop in-process with shrunken waits, a fake clock and recorded
// scans.
#pragma once

#include "common/localtime.h"
#include "common/win.h"
#include "detect/scan_win32.h"
#include "engine/timers.h"

#include <cstddef>
#include <cstdint>

// Where the engine takes the time from.
struct EngineClock {
    uint32_t (*ticks)();       // milliseconds since boot, wrapping (GetTickCount)
    LocalTime (*local_time)(); // the local wall clock (clock_now)
};

// The work the loop drives. engine_defaults() points these at the
// detection shell, the fleet client and the guards; the last three come
// from the layers above the engine, which fill them in (a null one is
// skipped).
struct EngineHooks {
    void (*quick_scan)(ScanStats* stats);
    void (*full_scan)(ScanStats* stats);
    int (*cloud_register)();
    int (*cloud_heartbeat)();
    int (*cloud_pop_command)(char* dest, size_t size);
    // The outcome of the command popped last (ok 1 done, 0 failed).
    void (*cloud_command_outcome)(int ok, const char* text);
    // The last heartbeat, saying why this process stops (at most 3 s).
    int (*cloud_farewell)(const char* reason);
    int (*cloud_check_update)(); // 1: an updater was staged, hand off and exit
    int (*feed_sync)();
    void (*watchers_start)();
    void (*advanced_rtp_start)();
    void (*advanced_rtp_stop)(); // after the loop: waits for the guard thread to end
    int (*uninstall_run)();      // the remote "uninstall" (installation)
    // What the tray shows, when this process has a tray window: the remote
    // reboot's warning (detections reach the user through g_detect_sink).
    void (*post_alert)(const char* title, const char* text);
};

struct EngineConfig {
    bool tray_role; // false: service role (also the manual --service run)
    EngineTimings timings;
    EngineClock clock;
    EngineHooks hooks;
};

struct EngineState {
    EngineConfig cfg;
    // The stop flag: 0 while running, set once to 1. Every scan of the
    // engine gets a pointer to it; the watchers poll it.
    volatile LONG stop;
    // Unnamed manual-reset event, set together with the stop flag. Every
    // wait of the engine's threads includes it, so a stop ends them at once.
    // It lives as long as the process (threads may still hold it).
    HANDLE wake;
    // The role's named stop event while the loop runs (null otherwise).
    HANDLE stop_event;
    volatile LONG watchers_live; // watcher threads that have not ended yet
    volatile LONG loop_ticks;    // main-loop rounds completed (tests wait on it)
    volatile LONG startup_done;  // start-up (including its scan) finished
    volatile LONG end;           // the EngineEnd engine_run returns (engine_end_with)
};
extern EngineState g_engine;

// How the protection loop ended, for the main that ran it (the service's,
// the tray's, the console's) to finish the process accordingly.
enum class EngineEnd {
    // An orderly stop: the caller drains the watchers, says farewell to the
    // fleet and (under the SCM) reports STOPPED.
    Stopped,
    // A staged updater waits for this process to end before it swaps the
    // program file: the caller reports STOPPED and ends at once.
    UpdateHandOff,
    // The remote uninstall removed the program: the same.
    Uninstalled,
};

// Installs a configuration and re-arms the engine: clears the stop flag and
// the wake event. Call before engine_run, never while engine threads run.
void engine_setup(const EngineConfig& cfg);

// "service" or "tray".
const char* engine_role_word();
// "Global\Tallowguard_Stop_Event" or "Local\Tallowguard_Tray_Stop".
const char* engine_stop_event_name();

// Stops the loop (engine_request_stop) with `end` for engine_run to return.
void engine_end_with(EngineEnd end);

// Sets the stop flag, wakes every engine wait, and signals the role's stop
// event (a missing event is ignored). Safe from any thread.
void engine_request_stop();
bool engine_stopping();
// Waits up to `timeout_ms` for the watcher threads to end; true when none
// is left.
bool engine_wait_watchers(DWORD timeout_ms);

// Sets the stop flag and wakes every wait, leaving the role's named event
// alone (the loop's own stop, and the hand-off, which closes that event).
void engine_raise_stop();

// The engine's clock (EngineClock::ticks; GetTickCount before engine_setup).
uint32_t engine_ticks();

// Waits for the wake event up to `ms`; true when the engine is stopping.
bool engine_sleep(DWORD ms);
