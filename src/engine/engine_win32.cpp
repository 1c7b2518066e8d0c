// The protection loop: start-up in a fixed order, the start-up quick scan,
// then one round a tick (heartbeat with remote commands, feed refresh,
// update check, periodic quick scan, scheduled full scan) until a stop.
#include "engine/engine_win32.h"

#include "cloud/cloud_win32.h"
#include "cloud/commands.h"
#include "cloud/fleet.h"
#include "cloud/fleet_win32.h"
#include "cloud/update_win32.h"
#include "common/build.h"
#include "common/clock_win32.h"
#include "common/eventlog.h"
#include "common/files_win32.h"
#include "common/handles.h"
#include "common/log_win32.h"
#include "common/paths_win32.h"
#include "common/settings_win32.h"
#include "common/text.h"
#include "detect/fileio_win32.h"
#include "detect/scan_win32.h"
#include "detect/scanlog_win32.h"
#include "engine/actions_win32.h"
#include "engine/schedule_win32.h"
#include "engine/watcher_win32.h"
#include "guard/rtp_win32.h"
#include "guard/webprotect_win32.h"

#include <algorithm>
#include <string>

static uint32_t real_ticks()
{
    return GetTickCount();
}

static int feed_sync()
{
    cloud_load_state(); // a server set since counts now
    return webprotect_feed_sync(g_cloud.server_url);
}

EngineConfig engine_defaults(bool tray_role)
{
    EngineConfig c = {};
    c.tray_role = tray_role;
    c.timings = engine_timings_shipped();
    c.clock.ticks = real_ticks;
    c.clock.local_time = clock_now;
    c.hooks.quick_scan = quick_scan;
    c.hooks.full_scan = full_scan;
    c.hooks.cloud_register = cloud_register;
    c.hooks.cloud_heartbeat = cloud_heartbeat;
    c.hooks.cloud_pop_command = cloud_pop_command;
    c.hooks.cloud_command_outcome = cloud_command_outcome;
    c.hooks.cloud_farewell = cloud_farewell;
    c.hooks.cloud_check_update = cloud_check_update;
    c.hooks.feed_sync = feed_sync;
    c.hooks.watchers_start = watchers_start;
    c.hooks.advanced_rtp_start = advanced_rtp_start;
    c.hooks.advanced_rtp_stop = advanced_rtp_stop;
    return c;
}

static EngineSettings read_settings()
{
    std::string text;
    bool have = file_read_all(g_app.paths.config_ini, &text);
    EngineSettings s;
    engine_settings_parse(have ? text.data() : nullptr, text.size(), &s);
    return s;
}

// A heartbeat, then the remote commands it brought, run until none is left
// or the loop is stopping: at start-up as at each heartbeat of the loop, so
// that a command waiting for an agent that was off runs when it comes back.
static void heartbeat_and_run_commands()
{
    const EngineConfig& c = g_engine.cfg;
    c.hooks.cloud_heartbeat();
    char cmd[TG_COMMAND_NAME_SIZE];
    while (!engine_stopping() && c.hooks.cloud_pop_command(cmd, sizeof(cmd)))
        engine_execute_command(cmd);
}

// A quick scan as the loop runs it at start-up and on its period: scans.log
// under `kind`, the log line `done_fmt`, the "scan completed" event under
// `event_kind`, the notification `title`, and the counters saved.
static void loop_quick_scan(const char* kind, const char* done_fmt, const char* title,
                            const char* event_kind)
{
    const EngineConfig& c = g_engine.cfg;
    ScanStats st = {};
    st.stop = &g_engine.stop;
    st.background = 1; // nobody waits for it: one core's share at most (scan_cpu_limit)
    st.source = DetectSource::Scheduled;
    uint32_t t0 = c.clock.ticks();
    c.hooks.quick_scan(&st);
    long secs = scan_duration_seconds(elapsed(c.clock.ticks(), t0));
    scans_log_append(kind, secs, st.files, st.threats);
    log_msg("INFO", done_fmt, st.files, st.threats);
    char files[48], threats[48];
    bounded_format(files, sizeof(files), "%ld files scanned", st.files);
    bounded_format(threats, sizeof(threats), "%ld threats found", st.threats);
    report_event(TG_MSG_SCAN_COMPLETED, EVENTLOG_INFORMATION_TYPE, event_kind, files, threats);
    char body[TG_SCAN_BODY_SIZE];
    format_scan_body(body, sizeof(body), st.files, st.threats);
    notify_log_append(title, body);
    counters_save();
}

// The two one-shot jobs of start-up: the first threat-feed sync and, when a
// scheduled scan was missed, the catch-up scan. They run on the loop's
// thread when their time comes, inside the loop's waits: under Wine every
// thread costs about 1 MB that stays taken even after the thread has ended,
// and the loop spends nearly all its life waiting anyway.
struct OneShot {
    bool pending;
    DWORD due; // on the engine's clock
};
static OneShot g_feed_job;
static OneShot g_catch_up_job;

static void arm(OneShot* job, DWORD delay_ms)
{
    job->pending = true;
    job->due = engine_ticks() + delay_ms;
}

// Milliseconds until the job is due (0 when it is), or INFINITE.
static DWORD job_wait(const OneShot& job, DWORD now)
{
    if (!job.pending)
        return INFINITE;
    LONG left = static_cast<LONG>(job.due - now);
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

static void run_due_jobs()
{
    DWORD now = engine_ticks();
    if (g_feed_job.pending && job_wait(g_feed_job, now) == 0 && !engine_stopping()) {
        g_feed_job.pending = false;
        g_engine.cfg.hooks.feed_sync();
    }
    if (g_catch_up_job.pending && job_wait(g_catch_up_job, now) == 0 && !engine_stopping()) {
        g_catch_up_job.pending = false;
        schedule_catch_up();
    }
}

// Step 8 of a round: another process may have signalled the role's event
// by name (the installer, the uninstaller, a command-line run).
static void check_named_stop_event()
{
    HandleHolder ev(OpenEventA(SYNCHRONIZE, FALSE, engine_stop_event_name()));
    if (ev.ok() && WaitForSingleObject(ev.get(), 0) == WAIT_OBJECT_0)
        engine_raise_stop();
}

// Waits `ms` on the stop event and the wake event, running the one-shot
// jobs that fall due meanwhile on the engine's clock; true when stopping.
// The wait is the sum of the slices waited plus the time the jobs took on
// the engine's clock, so a test's clock that stands still never stretches
// it.
static bool wait_tick(DWORD ms)
{
    HANDLE waits[2];
    DWORD n = 0;
    if (g_engine.wake != nullptr)
        waits[n++] = g_engine.wake;
    if (g_engine.stop_event != nullptr)
        waits[n++] = g_engine.stop_event;
    DWORD left = ms;
    for (;;) {
        const DWORD before = engine_ticks();
        run_due_jobs();
        left -= std::min(left, static_cast<DWORD>(engine_ticks() - before));
        if (engine_stopping())
            return true;
        if (left == 0)
            return false;
        const DWORD now = engine_ticks();
        DWORD wait = left;
        wait = std::min(wait, job_wait(g_feed_job, now));
        wait = std::min(wait, job_wait(g_catch_up_job, now));
        // The duties of the round may have gone deep into the stack.
        thread_stack_trim();
        DWORD r =
            n > 0 ? WaitForMultipleObjects(n, waits, FALSE, wait) : (Sleep(wait), WAIT_TIMEOUT);
        // Whoever signalled, the whole engine stops: the watchers only see
        // the flag and the wake event.
        if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + n)
            engine_raise_stop();
        left -= wait;
    }
}

static void startup()
{
    const EngineConfig& c = g_engine.cfg;
    const char* role = engine_role_word();

    // 1. The stop event may exist already, left signalled by an earlier stop.
    g_engine.stop_event = CreateEventA(nullptr, TRUE, FALSE, engine_stop_event_name());
    if (g_engine.stop_event != nullptr)
        ResetEvent(g_engine.stop_event);
    else
        log_msg("WARN", "%s: cannot create stop event %s (%lu)", role, engine_stop_event_name(),
                GetLastError());

    log_msg("INFO", "Tallowguard " TG_VERSION " %s started (pid %lu)", role, GetCurrentProcessId());
    report_event(TG_MSG_SERVICE_STARTED, EVENTLOG_INFORMATION_TYPE, TG_VERSION);

    cloud_load_state();
    c.hooks.cloud_register();

    if (schedule_startup_check())
        arm(&g_catch_up_job, c.timings.catch_up_wait_ms);

    c.hooks.watchers_start();
    // The guards wait on the engine's wake event and poll its stop flag and
    // paused state; their detections go through g_detect_sink.
    RtpLink link = {};
    link.stop = &g_engine.stop;
    link.wake = g_engine.wake;
    link.paused = engine_is_paused;
    link.ticks = c.clock.ticks;
    advanced_rtp_link(link);
    c.hooks.advanced_rtp_start();
    arm(&g_feed_job, c.timings.feed_startup_wait_ms);

    char body[128];
    bounded_format(body, sizeof(body), "%d threat signatures loaded - realtime monitoring %s",
                   engine_signature_count(), "on");
    notify_log_append("Tallowguard protection is active", body);

    if (wait_tick(c.timings.startup_sleep_ms))
        return;
    if (!engine_is_paused()) {
        log_msg("INFO", "%s: initial quick scan", role);
        loop_quick_scan("quick", "service: initial quick scan done (%ld files, %ld threats)",
                        "Startup scan complete", "initial quick");
    }
    if (engine_stopping())
        return;
    heartbeat_and_run_commands();
}

// One round after the tick's wait.
static void run_round(EngineMarks* marks, bool* active)
{
    const EngineConfig& c = g_engine.cfg;
    const char* role = engine_role_word();
    uint32_t now = c.clock.ticks();
    EngineSettings s = read_settings();

    bool act = !s.paused;
    if (act != *active) {
        log_msg("INFO", "%s: protection %s%s", role, act ? "resumed" : "paused",
                s.paused ? ", paused by user" : "");
        if (!act)
            report_event(TG_MSG_PROTECTION_PAUSED, EVENTLOG_ERROR_TYPE, "paused by user");
        *active = act;
    }

    EngineDuties due = engine_due_duties(*marks, s, c.timings, now, act);
    if (due.heartbeat) {
        heartbeat_and_run_commands();
        marks->heartbeat = now;
        if (engine_stopping())
            return; // a command ended the loop
    }
    if (due.feed) {
        c.hooks.feed_sync();
        marks->feed = now;
    }
    if (due.update) {
        marks->update = now;
        if (c.hooks.cloud_check_update() == 1) {
            engine_hand_off_to_updater();
            return;
        }
    }
    if (act && !engine_stopping()) {
        if (due.quick_scan) {
            log_msg("INFO", "service: scheduled quick scan");
            loop_quick_scan("scheduled", "service: scheduled scan done (%ld files, %ld threats)",
                            "Scheduled scan complete", "scheduled quick");
            marks->quick_scan = now;
        }
        if (!engine_stopping())
            schedule_tick();
    }
}

EngineEnd engine_run()
{
    if (g_engine.cfg.clock.ticks == nullptr)
        engine_setup(engine_defaults(false));
    const EngineConfig& c = g_engine.cfg;
    g_feed_job.pending = false;
    g_catch_up_job.pending = false;

    startup();
    InterlockedExchange(&g_engine.startup_done, 1);

    EngineMarks marks;
    engine_marks_reset(&marks, c.clock.ticks());
    bool active = !engine_is_paused();

    while (!engine_stopping()) {
        if (wait_tick(c.timings.tick_wait_ms))
            break;
        run_round(&marks, &active);
        check_named_stop_event();
        InterlockedIncrement(&g_engine.loop_ticks);
    }

    if (g_engine.stop_event != nullptr) {
        CloseHandle(g_engine.stop_event);
        g_engine.stop_event = nullptr;
    }
    // The guard thread sees the flag and the wake event at once.
    if (c.hooks.advanced_rtp_stop != nullptr)
        c.hooks.advanced_rtp_stop();
    const EngineEnd end = static_cast<EngineEnd>(InterlockedCompareExchange(&g_engine.end, 0, 0));
    // The hand-off and the uninstall wrote their own lines and events.
    if (end == EngineEnd::Stopped) {
        report_event(TG_MSG_SERVICE_STOPPED, EVENTLOG_INFORMATION_TYPE);
        log_msg("INFO", "%s stopped", engine_role_word());
    }
    return end;
}
