// The engine's state and its stop, shared by every engine file.
#include "engine/state_win32.h"

#include "common/handles.h"

// The single state every engine file reads and writes.
EngineState g_engine;

void engine_setup(const EngineConfig& cfg)
{
    g_engine.cfg = cfg;
    // The wake event is created once and only reset on later setups; its handle is kept because
    // threads from an earlier run may still wait on it.
    if (g_engine.wake == nullptr)
        g_engine.wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    else
        ResetEvent(g_engine.wake);
    InterlockedExchange(&g_engine.stop, 0);
    InterlockedExchange(&g_engine.loop_ticks, 0);
    InterlockedExchange(&g_engine.startup_done, 0);
    // end starts as Stopped, so a plain stop returns Stopped unless engine_end_with stored another
    // value.
    InterlockedExchange(&g_engine.end, static_cast<LONG>(EngineEnd::Stopped));
}

const char* engine_role_word()
{
    return g_engine.cfg.tray_role ? "tray" : "service";
}

const char* engine_stop_event_name()
{
    return g_engine.cfg.tray_role ? "Local\\Tallowguard_Tray_Stop"
                                  : "Global\\Tallowguard_Stop_Event";
}

bool engine_stopping()
{
    return g_engine.stop != 0;
}

void engine_raise_stop()
{
    InterlockedExchange(&g_engine.stop, 1);
    if (g_engine.wake != nullptr)
        SetEvent(g_engine.wake);
}

void engine_request_stop()
{
    engine_raise_stop();
    // Opened by name on each call; when no such event exists, only the flag and the wake event are
    // set.
    HandleHolder ev(OpenEventA(EVENT_MODIFY_STATE, FALSE, engine_stop_event_name()));
    if (ev.ok())
        SetEvent(ev.get());
}

bool engine_sleep(DWORD ms)
{
    // Once stopping, this returns at once without waiting.
    if (engine_stopping())
        return true;
    // Before engine_setup there is no wake event, so this plain Sleep cannot be cut short by a
    // stop.
    if (g_engine.wake == nullptr)
        Sleep(ms);
    else
        WaitForSingleObject(g_engine.wake, ms);
    return engine_stopping();
}

bool engine_wait_watchers(DWORD timeout_ms)
{
    // Counted in the slices slept, not read from a clock: the engine's may
    // be a test's, standing still.
    const DWORD slice = 10;
    // With a timeout of 25 ms, sleeps happen at 0, 10 and 20, and the call returns false at 30 if
    // watchers remain.
    for (DWORD waited = 0; g_engine.watchers_live > 0; waited += slice) {
        if (waited >= timeout_ms)
            return false;
        Sleep(slice);
    }
    return true;
}

uint32_t engine_ticks()
{
    // Falls back to GetTickCount while no clock is configured.
    return g_engine.cfg.clock.ticks != nullptr ? g_engine.cfg.clock.ticks() : GetTickCount();
}

void engine_end_with(EngineEnd end)
{
    // end is stored before the stop is requested, so the loop already sees it when it wakes.
    InterlockedExchange(&g_engine.end, static_cast<LONG>(end));
    engine_request_stop();
}
