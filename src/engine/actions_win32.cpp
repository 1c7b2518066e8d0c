// The small engine actions: pause and resume, the manual quick scan, the
// remote commands the heartbeat brings, the remote reboot, and the thin
// wrappers other areas reach the detection engine through.
#include "engine/actions_win32.h"

#include "cloud/cloud_win32.h"
#include "cloud/fleet.h"
#include "cloud/fleet_win32.h"
#include "common/console_win32.h"
#include "common/eventlog.h"
#include "common/handles.h"
#include "common/localtime.h"
#include "common/log_win32.h"
#include "common/settings_win32.h"
#include "common/sysapi_win32.h"
#include "common/text.h"
#include "detect/inspect_win32.h"
#include "detect/quarantine_win32.h"
#include "detect/scan_win32.h"
#include "detect/scanlog_win32.h"
#include "detect/sigs.h"
#include "engine/control.h"
#include "engine/state_win32.h"

#include <shlobj.h>

#include <cstring>

bool engine_is_paused()
{
    return config_switch("paused");
}

void engine_set_paused(bool paused)
{
    config_set("paused", paused ? "1" : "0");
    log_msg("INFO", "%s: protection %s by user", engine_role_word(), paused ? "paused" : "resumed");
}

int engine_signature_count()
{
    return sig_count();
}

ScanStats engine_manual_quick_scan()
{
    const EngineConfig& c = g_engine.cfg;
    const char* role = engine_role_word();
    log_msg("INFO", "%s: manual quick scan started", role);
    ScanStats st = {};
    st.stop = &g_engine.stop;
    uint32_t t0 = c.clock.ticks();
    c.hooks.quick_scan(&st);
    long secs = scan_duration_seconds(elapsed(c.clock.ticks(), t0));
    scans_log_append("quick", secs, st.files, st.threats);
    LocalTime t = c.clock.local_time();
    char when[32];
    bounded_format(when, sizeof(when), "%04d-%02d-%02d %02d:%02d", t.year, t.month, t.day, t.hour,
                   t.minute);
    stats_set("last_quick", when);
    counters_save();
    log_msg("INFO", "%s: manual quick scan done (%ld files, %ld threats)", role, st.files,
            st.threats);
    return st;
}

static void outcome(bool ok, const char* text)
{
    if (g_engine.cfg.hooks.cloud_command_outcome != nullptr)
        g_engine.cfg.hooks.cloud_command_outcome(ok ? 1 : 0, text);
}

static void remote_uninstall()
{
    log_msg("INFO", "engine: remote uninstall requested by fleet admin");
    console_open();
    if (IsUserAnAdmin()) {
        if (g_engine.cfg.hooks.uninstall_run != nullptr)
            g_engine.cfg.hooks.uninstall_run();
    } else {
        console_print("Uninstall requires administrator rights.\n");
        console_print("Right-click and choose 'Run as administrator'.\n");
    }
    log_msg("INFO", "engine: remote uninstall finished — exiting");
    // The loop ends, and the process with it: its main reports STOPPED
    // under the SCM, so that an ending that was asked for is not counted as
    // a crash and restarted by the recovery actions.
    counters_save();
    engine_end_with(EngineEnd::Uninstalled);
}

void engine_execute_command(const char* command)
{
    char cmd[TG_COMMAND_NAME_SIZE];
    bounded_copy(cmd, command != nullptr ? command : "", sizeof(cmd));
    log_msg("INFO", "engine: running remote command: %s", cmd);
    // On record before it runs: a crash or a stop half-way never runs it twice.
    outcome(false, "did not finish");
    char text[96];
    switch (classify_remote_command(cmd)) {
    case RemoteCommand::ScanNow: {
        log_msg("INFO", "engine: remote scan-now");
        ScanStats st = engine_manual_quick_scan();
        counters_save();
        bounded_format(text, sizeof(text), "%ld files, %ld threats%s", st.files, st.threats,
                       engine_stopping() ? ", cut short by a stop" : "");
        outcome(!engine_stopping(), text);
        break;
    }
    case RemoteCommand::UpdateNow: {
        log_msg("INFO", "engine: remote update-now");
        // A staged updater waits for this process to end before it swaps
        // the program file, so a staged update is handed off at once.
        int r = g_engine.cfg.hooks.cloud_check_update();
        outcome(r >= 0, r == 1   ? "update staged, restarting"
                        : r == 0 ? "nothing to update"
                                 : "update check failed");
        if (r == 1)
            engine_hand_off_to_updater();
        break;
    }
    case RemoteCommand::RebootNow: {
        HANDLE h = CreateThread(nullptr, 0, engine_reboot_thread, nullptr, 0, nullptr);
        outcome(h != nullptr, h != nullptr ? "restarting in 60 s" : "cannot start the restart");
        if (h != nullptr)
            CloseHandle(h);
        break;
    }
    case RemoteCommand::Uninstall:
        outcome(IsUserAnAdmin() != FALSE,
                IsUserAnAdmin() ? "uninstalling" : "needs administrator rights");
        remote_uninstall();
        break;
    case RemoteCommand::Unknown:
        outcome(false, "unknown command");
        break;
    }
}

DWORD WINAPI engine_reboot_thread(LPVOID)
{
    // The warning reaches the tray window when this process has one; the
    // service has none, and the log line below is all that remains of it.
    if (g_engine.cfg.hooks.post_alert != nullptr)
        g_engine.cfg.hooks.post_alert("Tallowguard", "Your administrator has scheduled a restart.\n"
                                                     "The computer will reboot in 60 seconds.");
    log_msg("INFO", "engine: reboot-now — rebooting in 60s");
    Sleep(g_engine.cfg.timings.reboot_wait_ms);
    // Test seam: with TALLOWGUARD_TEST_NO_REBOOT set in the environment the
    // restart is recorded in the log instead, so that a test of the remote
    // command never restarts the machine it runs on.
    char seam[8];
    if (GetEnvironmentVariableA("TALLOWGUARD_TEST_NO_REBOOT", seam, sizeof(seam)) > 0) {
        log_msg("INFO", "engine: reboot-now — not rebooting (TALLOWGUARD_TEST_NO_REBOOT is set)");
        return 0;
    }
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        TOKEN_PRIVILEGES tp = {};
        tp.PrivilegeCount = 1;
        tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (LookupPrivilegeValueA(nullptr, "SeShutdownPrivilege", &tp.Privileges[0].Luid))
            sys_adjust_token_privileges(token, FALSE, &tp, 0, nullptr, nullptr);
        CloseHandle(token);
    }
    // EWX_REBOOT | EWX_FORCEIFHUNG.
    if (!ExitWindowsEx(EWX_REBOOT | EWX_FORCEIFHUNG, 0))
        log_msg("ERROR", "engine: reboot failed (%lu)", GetLastError());
    return 0;
}

int engine_inspect_file(const char* path, char* threat, size_t threat_size)
{
    return inspect_file(path, threat, threat_size);
}

void engine_hand_off_to_updater()
{
    log_msg("INFO", "service: update staged — handing off to updater");
    report_event(TG_MSG_UPDATED, EVENTLOG_INFORMATION_TYPE, "engine update downloaded, restarting");
    notify_log_append("Tallowguard updated",
                      "New protection update downloaded - restarting to apply it.");
    // The watchers and guards end with the process; the flag keeps them
    // from starting anything new meanwhile.
    engine_raise_stop();
    if (g_engine.stop_event != nullptr) {
        CloseHandle(g_engine.stop_event);
        g_engine.stop_event = nullptr;
    }
    counters_save();
    if (g_engine.cfg.hooks.cloud_farewell != nullptr)
        g_engine.cfg.hooks.cloud_farewell(TG_STOP_UPDATE);
    InterlockedExchange(&g_engine.end, static_cast<LONG>(EngineEnd::UpdateHandOff));
}
