/*
 * Runs the one-shot commands on Windows and the --service entry point. The status command gathers
 * installed files, config, service state, counters, scan stats and cloud state into a StatusInfo
 * and prints it through cli_status_text. The cloud commands call cloud_load_state before reading
 * g_cloud. The server command writes all its config keys in one call before any enrolment.
 * --service first tries the service dispatcher and, when no Service Control Manager started the
 * process, runs the protection loop under a named single-instance mutex.
 */
#include "frontdoor/commands_win32.h"

#include "cloud/cloud.h"
#include "cloud/cloud_win32.h"
#include "cloud/fleet.h"
#include "cloud/fleet_win32.h"
#include "common/console_win32.h"
#include "common/files_win32.h"
#include "common/handles.h"
#include "common/log_win32.h"
#include "common/paths_win32.h"
#include "common/settings_win32.h"
#include "detect/fileio_win32.h"
#include "detect/quarantine.h"
#include "detect/sigs.h"
#include "engine/control_win32.h"
#include "engine/engine_win32.h"
#include "frontdoor/cli.h"
#include "frontdoor/wiring_win32.h"
#include "install/handoff_win32.h"
#include "install/service_win32.h"

#include <string>

int cmd_not_available(const char* option)
{
    console_open();
    console_print("%s is not available in this build.\n", option);
    return 1;
}

int cmd_status()
{
    console_open();
    StatusInfo s{};
    s.installed = file_exists(g_app.paths.installed_exe);
    s.installed_exe = g_app.paths.installed_exe;
    char mode[32];
    config_get("install_mode", mode, sizeof(mode));
    s.install_mode = mode;
    // state starts empty so the status line prints an empty string when service_query leaves the
    // buffer unwritten.
    char state[32] = "";
    s.service_registered = service_query(state, sizeof(state));
    s.service_state = state;
    s.signatures = sig_count();
    s.signatures_db = g_app.paths.signatures_db;
    // The counters are loaded before they are read, so the values come from storage and not from
    // whatever this process held.
    counters_load();
    s.scanned = counters_scanned();
    s.detected = counters_detected();
    char last_quick[64], last_full[64];
    stats_get("last_quick", last_quick, sizeof(last_quick));
    stats_get("last_full", last_full, sizeof(last_full));
    // An empty stored timestamp is shown as "never".
    s.last_quick = last_quick[0] != '\0' ? last_quick : "never";
    s.last_full = last_full[0] != '\0' ? last_full : "never";
    // g_cloud is read only after it has been loaded.
    cloud_load_state();
    s.server_url = g_cloud.server_url;
    s.install_id = g_cloud.install_id;
    s.realtime_allowed = cloud_realtime_allowed() != 0;
    std::string text = cli_status_text(s);
    console_write(text.data(), text.size());
    return 0;
}

int cmd_installed_status()
{
    // The return code of the status command is ignored; this pause keeps the window open until
    // Enter is pressed.
    cmd_status();
    console_print("\nPress Enter to close...");
    char line[256];
    console_read_line(line, sizeof(line));
    return 0;
}

int cmd_set_server(const char* url, const char* enrol_secret)
{
    console_open();
    std::string u;
    // A URL that cannot be read is rejected before anything is written.
    if (!cloud_server_url_read(url, &u)) {
        console_print("%s Nothing was changed.\n", TG_SERVER_URL_REFUSED_TEXT);
        return 1;
    }
    const bool with_secret = enrol_secret != nullptr && enrol_secret[0] != '\0';
    // A secret needs both a non-empty URL and the valid key form.
    if (with_secret && (u.empty() || !fleet_enrol_secret_ok(enrol_secret))) {
        console_print(u.empty() ? "An enrolment key needs a server URL. Nothing was changed.\n"
                                : "Not an enrolment key: it is 1 to 128 printable characters "
                                  "without blanks. Nothing was changed.\n");
        return 1;
    }
    // The new server, its enrolment secret (or none) and the end of the
    // old enrolment go together (an old secret is emptied, none added).
    char old_secret[8];
    // Only whether this is empty is tested, so a short buffer is enough.
    config_get("enrol_secret", old_secret, sizeof(old_secret));
    const char* keys[] = {"server_url", "install_id", "install_token", "enrol_secret"};
    const char* values[] = {u.c_str(), "", "", with_secret ? enrol_secret : ""};
    // The arrays line up by index. With no new secret and no old one, the count is 3: the URL is
    // written, id and token are cleared, and the enrol_secret key is left alone.
    const size_t count = with_secret || old_secret[0] != '\0' ? 4 : 3;
    // All the keys are written in one call, so a failed write changes no server setting.
    if (!config_set_keys(keys, values, count)) {
        console_print("Could not write %s (read-only or disk full?): the server was not set.\n",
                      g_app.paths.config_ini);
        return 1;
    }
    console_print("Server set to %s\n", u.empty() ? "(standalone)" : u.c_str());
    if (!with_secret)
        return 0;
    switch (cloud_enrol()) {
    case CloudEnrol::Done:
        console_print("Registered with %s (install id %s).\n", g_cloud.server_url,
                      g_cloud.install_id);
        return 0;
    case CloudEnrol::Refused:
        console_print("%s\n", TG_REGISTER_REFUSED_TEXT);
        return 1;
    case CloudEnrol::Failed:
        // A network failure is not fatal: the message below is printed and the exit code is 0.
        break;
    }
    console_print("Could not register now: the service registers when it next reaches the "
                  "server.\n");
    return 0;
}

int cmd_register()
{
    console_open();
    cloud_load_state();
    // A standalone install counts as success, with exit code 0.
    if (g_cloud.server_url[0] == '\0') {
        console_print("No server URL is set (standalone): there is nothing to register with.\n");
        return 0;
    }
    // This is read before cloud_enrol, which may fill in the id and token.
    bool already = g_cloud.install_id[0] != '\0' && g_cloud.install_token[0] != '\0';
    const CloudEnrol r = cloud_enrol();
    if (r == CloudEnrol::Refused) {
        console_print("%s\n", TG_REGISTER_REFUSED_TEXT);
        return 1;
    }
    if (r != CloudEnrol::Done) {
        console_print("Registration failed — check server URL and connection.\n");
        return 1;
    }
    console_print("%s %s (install id %s).\n",
                  already ? "Already registered with" : "Registered with", g_cloud.server_url,
                  g_cloud.install_id);
    return 0;
}

int cmd_heartbeat()
{
    console_open();
    cloud_load_state();
    // A failed heartbeat still exits with 0, as the header states.
    if (!cloud_heartbeat()) {
        console_print("Heartbeat failed.\n");
        return 0;
    }
    console_print("Heartbeat sent to %s.\n", g_cloud.server_url);
    // Remote commands are the protection loop's to run; say which ones this
    // run received and dropped. One with an id is not recorded as run, so
    // the server sends it again to the loop's next heartbeat.
    char cmd[32];
    // The loop drains every queued command so each one is logged.
    while (cloud_pop_command(cmd, sizeof(cmd))) {
        log_msg("WARN",
                "cloud: remote command %s received by --heartbeat, not run (only the "
                "running service runs remote commands)",
                cmd);
    }
    return 0;
}

int cmd_quarantine_list()
{
    console_open();
    std::string db;
    // A quarantine database that cannot be read is reported as an empty quarantine.
    if (!file_read_all(g_app.paths.quarantine_db, &db)) {
        console_print("Quarantine is empty.\n");
        return 0;
    }
    std::string text = quar_list_text(db.data(), db.size());
    console_write(text.data(), text.size());
    return 0;
}

InstanceClaim instance_claim(const char* name, HANDLE* mutex, DWORD* err)
{
    *mutex = CreateMutexA(nullptr, FALSE, name);
    *err = GetLastError();
    // GetLastError was read straight after CreateMutexA, because an existing mutex returns a valid
    // handle with ERROR_ALREADY_EXISTS.
    if (*mutex == nullptr)
        return InstanceClaim::Unverified;
    return *err == ERROR_ALREADY_EXISTS ? InstanceClaim::Running : InstanceClaim::First;
}

// `--service`: the service dispatcher, or the protection loop run by hand
// when no Service Control Manager started the process.
int cmd_service()
{
    engine_setup(wiring_engine_config(false));
    // Users' scans hand what they find to the service.
    handoff_server_start();
    // This thread waits in the dispatcher for as long as the service runs.
    thread_stack_trim();
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>("Tallowguard"), service_main},
                                    {nullptr, nullptr}};
    // The dispatcher returns true only after the service has stopped.
    if (StartServiceCtrlDispatcherA(table))
        return 0;
    DWORD err = GetLastError();
    // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT means the process was started from a console and not
    // by the SCM; any other error is fatal.
    if (err != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        log_msg("ERROR", "StartServiceCtrlDispatcher failed (%lu)", err);
        return 1;
    }
    log_msg("INFO", "--service launched manually: running protection loop directly");
    const char* name = "Global\\Tallowguard_Instance_Mutex";
    HANDLE h = nullptr;
    DWORD claim_err = 0;
    InstanceClaim claim = instance_claim(name, &h, &claim_err);
    // The holder keeps the handle, even for Running, for the rest of the function.
    HandleHolder mutex(h);
    // Another instance is running, so this exits quietly with 0.
    if (claim == InstanceClaim::Running) {
        log_msg("WARN", "another instance is running");
        return 0;
    }
    if (claim == InstanceClaim::Unverified) {
        log_msg("ERROR",
                "cannot open the single-instance mutex %s (%lu): another instance may be "
                "running; not starting a second protection loop",
                name, claim_err);
        return 1;
    }
    if (engine_run() != EngineEnd::Stopped)
        return 0; // a staged updater waits for this process to end
    // The watchers get up to kWatcherDrainMs to finish before the counters are saved.
    engine_wait_watchers(kWatcherDrainMs);
    counters_save();
    return 0;
}
