/*
 * Removes an installation and switches an installed copy between tray mode and service mode,
 * reporting progress on the console. paths_init rebuilds the process-wide g_app.paths for either
 * mode, so the code copies what it needs before switching and restores the mode it started in.
 * migrate_data carries data files into the new mode's folder without overwriting anything.
 * uninstall_run stops every agent and program process first and tells the fleet server. It then
 * removes the registry entries, shortcuts, guard traces and program files, schedules for restart
 * what is still in use, and leaves the data folders in place.
 */
#include "install/uninstall_win32.h"

#include "cloud/fleet.h"
#include "cloud/fleet_win32.h"
#include "common/console_win32.h"
#include "common/eventlog.h"
#include "common/handles.h"
#include "common/log_win32.h"
#include "common/paths_win32.h"
#include "common/settings_win32.h"
#include "common/sysapi_win32.h"
#include "common/text.h"
#include "common/uiinstance_win32.h"
#include "common/widetext_win32.h"
#include "detect/protected_path.h"
#include "guard/firewall_win32.h"
#include "guard/webprotect_win32.h"
#include "install/install.h"
#include "install/installer_win32.h"
#include "install/protect_win32.h"
#include "install/service.h"
#include "install/service_win32.h"

#include <shlobj.h>

#include <string>
#include <vector>

void migrate_data(const char* from, const char* to)
{
    // The command ledger file is copied along with the three named files. Each file is handled on
    // its own, so one that is missing does not stop the others.
    static const char* const files[] = {"config.ini", "stats.ini", "signatures.db",
                                        TG_COMMAND_LEDGER_FILE};
    for (const char* name : files) {
        char src[TG_PATH_SIZE], dst[TG_PATH_SIZE];
        path_join(src, sizeof(src), from, name);
        path_join(dst, sizeof(dst), to, name);
        // A missing source is skipped and an existing target is kept, so a second run copies
        // nothing new.
        if (!file_exists(src) || file_exists(dst))
            continue;
        // The folder is created only when there is a file to copy, so an empty source leaves no
        // empty folder behind.
        make_dir_path(to);
        // TRUE makes CopyFileW fail rather than overwrite a file that appeared after the check.
        // Failures are not logged.
        if (CopyFileW(verbatim_path(src).c_str(), verbatim_path(dst).c_str(), TRUE))
            log_msg("INFO", "migrated %s", name);
    }
}

// The machine and the user data folders.
static void data_folders(std::string* machine, std::string* user)
{
    // Both calls rewrite g_app.paths, and it is left in the per-user state afterwards. Callers
    // reset it through use_mode_paths before relying on it again.
    paths_init(false);
    *machine = g_app.paths.data_dir;
    paths_init(true);
    *user = g_app.paths.data_dir;
}

static void use_mode_paths(bool per_user)
{
    // The flag and the paths change together, so later code that reads either one sees the same
    // mode.
    g_app.per_user = per_user;
    paths_init(per_user);
}

void set_mode_leave(bool tray)
{
    std::string machine, user;
    data_folders(&machine, &user);
    // tray true means leaving service mode: the service is removed and data moves from the machine
    // folder to the user folder. The other branch is the mirror image. In both, firewall_take_list
    // runs after the paths become the new mode's, and the old folder is passed to it.
    if (tray) {
        service_remove();
        notifier_stop_running();
        install_set_run_value(HKEY_LOCAL_MACHINE, nullptr);
        migrate_data(machine.c_str(), user.c_str());
        use_mode_paths(true);
        firewall_take_list(machine.c_str());
    } else {
        tray_stop_running();
        install_set_run_value(HKEY_CURRENT_USER, nullptr);
        migrate_data(user.c_str(), machine.c_str());
        use_mode_paths(false);
        firewall_take_list(user.c_str());
    }
    // The other mode's agent has stopped (saying so); the server hears why.
    cloud_farewell(TG_STOP_MODE_SWITCH);
}

int set_mode_run(bool tray)
{
    // Copied before set_mode_leave because use_mode_paths rebuilds g_app.paths, and the program
    // path is still needed below.
    const std::string exe = g_app.paths.installed_exe;
    if (tray) {
        console_print("Switching to user-interface (tray) mode...\n");
        set_mode_leave(true);
        // Written after the switch, so config_ini already names the new mode's file.
        settings_write(g_app.paths.config_ini, "install_mode", "tray");
        // A tray that cannot start now still counts as success: 0 is returned either way.
        if (!install_start_tray(exe.c_str()))
            console_print("Mode switched; the tray will start at next logon.\n");
        else
            console_print("Tray interface started. Look for the Tallowguard icon.\n");
        return 0;
    }
    console_print("Switching to Windows service mode...\n");
    set_mode_leave(false);
    settings_write(g_app.paths.config_ini, "install_mode", "service");
    // The service trusts what it finds in the machine data directory.
    make_dir_path(g_app.paths.quarantine_dir);
    make_dir_path(g_app.paths.logs_dir);
    protect_data_dirs();
    register_event_source(exe.c_str());
    if (!service_register(exe.c_str())) {
        console_print("Could not register the service.\n");
        return 1;
    }
    // A failed start still returns 0. Only a failed registration returns 1.
    if (service_start())
        console_print("Service installed and started.\n");
    else
        console_print("Service installed but could not be started.\n");
    const std::string notify = install_command(exe.c_str(), "--notify");
    if (install_set_run_value(HKEY_LOCAL_MACHINE, notify.c_str()))
        console_print("Status notifier will start at logon.\n");
    // Launched detached in addition to the logon entry, so the notifier runs now and not only at
    // the next logon. The result is not checked.
    install_launch(notify.c_str(), DETACHED_PROCESS);
    return 0;
}

// What the firewall blocking and the web protection left in the system:
// their rules and the hosts-file section.
static void remove_guard_traces()
{
    // Each mode keeps its own list of the rules it made: both go.
    const bool per_user = g_app.per_user;
    // Each pass switches g_app.paths to one mode so that firewall_clear_all works on that mode's
    // rule list. The saved flag then restores the mode the process started in.
    for (bool mode : {false, true}) {
        use_mode_paths(mode);
        firewall_clear_all();
    }
    use_mode_paths(per_user);
    webprotect_remove_section();
}

// Every protection engine hears its stop event; the manual loop's mutex is
// watched until it goes (5 s at most).
static void signal_engines()
{
    static const char* const events[] = {"Global\\Tallowguard_Stop_Event",
                                         "Local\\Tallowguard_Tray_Stop"};
    for (const char* name : events) {
        HANDLE ev = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
        // An event that does not exist is skipped, so a mode that is not running adds no delay.
        if (ev != nullptr) {
            SetEvent(ev);
            CloseHandle(ev);
        }
    }
    for (int i = 0; i < 10; i++) {
        // The mutex is opened only to test whether it still exists and is closed at once, so this
        // process never keeps it alive. The loop ends early once no holder remains.
        HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, "Global\\Tallowguard_Instance_Mutex");
        if (m == nullptr)
            break;
        CloseHandle(m);
        Sleep(500);
    }
}

static void delete_key_tree(const char* name)
{
    // Both results are ignored, so a key that is already gone is not an error.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, name);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, name);
}

static std::string local_appdata()
{
    wchar_t w[MAX_PATH];
    char a[TG_PATH_SIZE];
    // Any failure, including an empty folder path or one that cannot be converted, yields "". The
    // caller checks for that before printing.
    if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, w) != S_OK || w[0] == 0 ||
        !wide_path_to_ansi(w, a, sizeof(a)))
        return "";
    return a;
}

static bool own_path(char* out, size_t size)
{
    wchar_t w[TG_PATH_SIZE];
    DWORD n = GetModuleFileNameW(nullptr, w, TG_PATH_SIZE);
    // n equal to TG_PATH_SIZE means the name was cut short. That case fails instead of returning a
    // truncated path.
    return n > 0 && n < TG_PATH_SIZE && wide_path_to_ansi(std::wstring(w, n), out, size);
}

int uninstall_run()
{
    log_msg("INFO", "uninstalling Tallowguard");
    console_print("Stopping any running tray interface...\n");
    tray_stop_running();
    console_print("Stopping the status notifier...\n");
    notifier_stop_running();
    console_print("Stopping and removing the %s service...\n", TG_SERVICE_DISPLAY_NAME);
    char state[32];
    // Asked before service_remove, so the summary can tell whether a service existed.
    const bool had_service = service_query(state, sizeof(state));
    service_remove();
    signal_engines();
    // The program and what updates and installs leave beside it (the new
    // program being put in place, the old one kept for a roll-back, a copy
    // cut short): a notifier of another session may still run the program
    // an update renamed.
    const char* const siblings[] = {"Tallowguard.upd.exe", "Tallowguard.old.exe",
                                    "Tallowguard.exe.install.tmp"};
    // Every process still running the installed program or one of its siblings is ended, so that
    // their files can be deleted further down.
    end_program_processes(g_app.paths.installed_exe);
    for (const char* name : siblings) {
        char p[TG_PATH_SIZE];
        path_join(p, sizeof(p), g_app.paths.install_dir, name);
        end_program_processes(p);
    }
    // Every engine has stopped (each saying so): the fleet server hears the
    // reason last, while the enrolment is still on disk.
    cloud_farewell(TG_STOP_UNINSTALL);
    install_set_run_value(HKEY_CURRENT_USER, nullptr);
    install_set_run_value(HKEY_LOCAL_MACHINE, nullptr);
    delete_key_tree("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tallowguard");
    console_print("Removing Control Panel entry and Start Menu shortcuts...\n");
    delete_key_tree("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tallowguard");
    log_msg("INFO", "removed Control Panel uninstall entry");
    const char* menu = g_app.paths.start_menu_dir;
    // An empty start-menu path skips the shortcut removal instead of joining names onto nothing.
    // RemoveDirectoryW only succeeds once the folder is empty.
    if (menu[0] != '\0') {
        char lnk[TG_PATH_SIZE];
        path_join(lnk, sizeof(lnk), menu, "Tallowguard.lnk");
        DeleteFileW(verbatim_path(lnk).c_str());
        path_join(lnk, sizeof(lnk), menu, "Uninstall Tallowguard.lnk");
        DeleteFileW(verbatim_path(lnk).c_str());
        RemoveDirectoryW(verbatim_path(menu).c_str());
        log_msg("INFO", "start menu shortcuts removed");
    }
    delete_key_tree("SOFTWARE\\Classes\\*\\shell\\Tallowguard");
    delete_key_tree("SOFTWARE\\Classes\\Directory\\shell\\Tallowguard");
    log_msg("INFO", "removed Explorer context menu");
    console_print("Removing firewall rules and web-protection hosts entries...\n");
    remove_guard_traces();
    // Measured before the program file is deleted, for the summary.
    const bool had_program = file_exists(g_app.paths.installed_exe);
    char self[TG_PATH_SIZE];
    const bool own = own_path(self, sizeof(self));
    // Only a program of the install folder is removed at the next restart
    // when it cannot go now: never the setup file a user ran from elsewhere.
    bool later = false;
    for (const char* name : siblings) {
        char p[TG_PATH_SIZE];
        path_join(p, sizeof(p), g_app.paths.install_dir, name);
        if (!DeleteFileW(verbatim_path(p).c_str()) && file_exists(p))
            later = MoveFileExA(p, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) || later;
    }
    // The result is ignored. A locked program file stays unless it is this process's own file,
    // which is scheduled below.
    DeleteFileW(verbatim_path(g_app.paths.installed_exe).c_str());
    if (own && path_under_folder(self, g_app.paths.install_dir) && file_exists(self) &&
        MoveFileExA(self, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
        console_print("Note: the uninstaller itself will be removed at next restart.\n");
        later = true;
    }
    // RemoveDirectoryW fails while anything is left in the folder. The folder is then scheduled
    // for removal at restart only when some file was, since its removal at restart needs the
    // folder to be empty by then.
    if (!RemoveDirectoryW(verbatim_path(g_app.paths.install_dir).c_str()) && later)
        MoveFileExA(g_app.paths.install_dir, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    console_print("%s\n", uninstall_summary(had_service, had_program));
    console_print("Program data is kept at:\n  %s\n", g_app.paths.data_dir);
    const std::string local = local_appdata();
    // In per-user mode, data_dir printed above is already the per-user folder, so this hint is
    // printed only in machine mode.
    if (!g_app.per_user && !local.empty())
        console_print("Per-user (tray mode) data, if any, is kept at:\n  %s\\%s\n", local.c_str(),
                      "Tallowguard");
    console_print("Quarantined files are kept under those folders.\n");
    console_print("Delete those folders manually to remove them completely.\n");
    // 0 is returned whatever failed above. Failures show up only in the log and in the per-file
    // console output.
    report_event(TG_MSG_SERVICE_STOPPED, TG_EVENT_INFORMATION, "uninstalled");
    log_msg("INFO", "uninstall complete (data left in %s)", g_app.paths.data_dir);
    return 0;
}
