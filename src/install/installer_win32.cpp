/*
 * Performs an installation as an administrator. It checks rights, the server URL and the enrolment
 * key, stops whatever runs the installed program and copies this executable into place. It then
 * writes the default signatures and config, sets the data folders' rights (service mode only), and
 * registers the uninstall entry, start menu shortcuts and Explorer menu. Next it stores the server
 * URL, registers with the server, and sets up either the machine service with a notifier at logon
 * or the per-user tray. Paths come from g_app.paths, re-derived when the mode changes, and
 * progress texts go to an optional callback.
 */
#include "install/installer_win32.h"

#include "cloud/cloud.h"
#include "cloud/cloud_win32.h"
#include "cloud/fleet.h"
#include "cloud/fleet_win32.h"
#include "common/build.h"
#include "common/eventlog.h"
#include "common/handles.h"
#include "common/log_win32.h"
#include "common/paths_win32.h"
#include "common/settings_win32.h"
#include "common/text.h"
#include "common/uiinstance_win32.h"
#include "common/widetext_win32.h"
#include "detect/sigs_win32.h"
#include "engine/engine_win32.h"
#include "install/install.h"
#include "install/protect_win32.h"
#include "install/service.h"
#include "install/service_win32.h"

#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstring>
#include <string>

// install_is_admin reads this pointer on every call, so replacing it takes effect at once.
BOOL(WINAPI* g_admin_check)() = IsUserAnAdmin;

static const char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
static const char kUninstallKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tallowguard";
// Both the files (*) and the folders (Directory) shell keys get the same verb, written under HKLM.
static const char* const kMenuKeys[] = {"SOFTWARE\\Classes\\*\\shell\\Tallowguard",
                                        "SOFTWARE\\Classes\\Directory\\shell\\Tallowguard"};

bool install_is_admin()
{
    return g_admin_check() != FALSE;
}

static void report(InstallProgress progress, const char* text)
{
    if (progress != nullptr)
        progress(text);
}

bool install_launch(const char* cmdline, DWORD flags)
{
    // CreateProcessA may write into its command-line buffer, so a modifiable copy is passed rather
    // than the caller's string.
    std::string cmd = cmdline;
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si,
                        &pi))
        return false;
    // Neither handle is kept: the caller cannot learn when the process ends or wait for it.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

bool install_set_run_value(HKEY root, const char* command)
{
    HKEY key = nullptr;
    // The Run key is opened or created with only KEY_SET_VALUE, which is enough both to set and to
    // delete a value.
    if (RegCreateKeyExA(root, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    LONG rc;
    if (command == nullptr)
        rc = RegDeleteValueA(key, "Tallowguard");
    else
        rc = RegSetValueExA(key, "Tallowguard", 0, REG_SZ, reinterpret_cast<const BYTE*>(command),
                            static_cast<DWORD>(strlen(command) + 1));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

static void set_sz(HKEY key, const char* name, const char* value)
{
    // Failures are ignored; a null name sets the key's default value.
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                   static_cast<DWORD>(strlen(value) + 1));
}

static void set_dword(HKEY key, const char* name, DWORD value)
{
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

// Step 4: every protection engine of the machine is asked to stop, and the
// service's single-instance mutex watched until it is gone (10 s at most).
// This session's tray and notifier are asked to end first: both run the
// installed program, which the copy below replaces.
static void stop_running_engines()
{
    tray_stop_running();
    notifier_stop_running();
    // Creating the named event also succeeds when it already exists; OpenEventA is only the
    // fallback when creating fails.
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, "Global\\Tallowguard_Stop_Event");
    if (ev == nullptr)
        ev = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Global\\Tallowguard_Stop_Event");
    if (ev != nullptr) {
        SetEvent(ev);
        CloseHandle(ev);
    }
    // The stop flag of this process's own g_engine is set as well.
    InterlockedExchange(&g_engine.stop, 1);
    // 20 tries 500 ms apart give the 10 s limit; the loop ends early once OpenMutexA finds no
    // mutex of that name.
    for (int i = 0; i < 20; i++) {
        HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, "Global\\Tallowguard_Instance_Mutex");
        if (m == nullptr)
            break;
        CloseHandle(m);
        Sleep(500);
    }
}

static bool own_path(char* out, size_t size)
{
    wchar_t w[TG_PATH_SIZE];
    DWORD n = GetModuleFileNameW(nullptr, w, TG_PATH_SIZE);
    // n equal to the buffer size means the path was cut short, so it is refused like a failed
    // call.
    return n > 0 && n < TG_PATH_SIZE && wide_path_to_ansi(std::wstring(w, n), out, size);
}

bool install_copy_program(const char* src, const char* dst, DWORD wait_ms, DWORD* err)
{
    // *err is ERROR_INVALID_NAME when either path cannot be converted to a wide string.
    std::wstring wsrc, wdst;
    if (!ansi_to_wide(src, &wsrc) || !ansi_to_wide(dst, &wdst)) {
        *err = ERROR_INVALID_NAME;
        return false;
    }
    // A copy cut short must never be the program: it is written beside the
    // target and only a whole copy is moved over it.
    const std::wstring tmp = verbatim_wide(wdst + L".install.tmp");
    const std::wstring target = verbatim_wide(wdst);
    // FALSE lets CopyFileW overwrite a temporary file left by an earlier attempt; a partial
    // temporary copy is deleted on failure.
    if (!CopyFileW(verbatim_wide(wsrc).c_str(), tmp.c_str(), FALSE)) {
        *err = GetLastError();
        DeleteFileW(tmp.c_str());
        return false;
    }
    // Elapsed time is an unsigned difference of GetTickCount values, which stays right across its
    // wrap-around; with wait_ms 0 the move is tried once.
    const DWORD start = GetTickCount();
    for (;;) {
        // MOVEFILE_WRITE_THROUGH makes the call return only once the move has reached the disk.
        if (MoveFileExW(tmp.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        *err = GetLastError();
        // The old program may still be held by a process that is ending
        // (the service, another user's tray or notifier).
        bool in_use = *err == ERROR_SHARING_VIOLATION || *err == ERROR_ACCESS_DENIED ||
                      *err == ERROR_LOCK_VIOLATION || *err == ERROR_USER_MAPPED_FILE;
        // Any other error ends the loop at once; *err keeps the last move error.
        if (!in_use || GetTickCount() - start >= wait_ms)
            break;
        Sleep(250);
    }
    // The temporary copy is removed, so only the old target remains.
    DeleteFileW(tmp.c_str());
    return false;
}

static unsigned long file_kib(const char* path)
{
    WIN32_FILE_ATTRIBUTE_DATA a;
    // 0 KiB when the file's attributes cannot be read.
    if (!GetFileAttributesExW(verbatim_path(path).c_str(), GetFileExInfoStandard, &a))
        return 0;
    return install_size_kib((static_cast<unsigned long long>(a.nFileSizeHigh) << 32) |
                            a.nFileSizeLow);
}

static void write_uninstall_entry()
{
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kUninstallKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        log_msg("WARN", "could not create Uninstall registry key");
        return;
    }
    // Only the key's creation is checked; a value that cannot be written is not reported.
    const char* exe = g_app.paths.installed_exe;
    set_sz(key, "DisplayName", TG_PRODUCT_NAME);
    set_sz(key, "DisplayVersion", TG_VERSION);
    set_sz(key, "Publisher", TG_PUBLISHER);
    set_sz(key, "InstallLocation", g_app.paths.install_dir);
    set_sz(key, "UninstallString", install_command(exe, "--uninstall").c_str());
    set_sz(key, "DisplayIcon", exe);
    set_dword(key, "NoModify", 1);
    set_dword(key, "NoRepair", 1);
    // EstimatedSize counts only the installed executable, in KiB.
    set_dword(key, "EstimatedSize", file_kib(exe));
    RegCloseKey(key);
    log_msg("INFO", "registered Control Panel uninstall entry");
}

static bool save_link(const char* lnk, const char* target, const char* args, const char* desc,
                      const char* workdir)
{
    IShellLinkA* link = nullptr;
    // Needs COM initialised on this thread; write_shortcuts does that around both calls.
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                reinterpret_cast<void**>(&link))))
        return false;
    link->SetPath(target);
    link->SetArguments(args);
    link->SetDescription(desc);
    link->SetWorkingDirectory(workdir);
    link->SetIconLocation(target, 0);
    IPersistFile* file = nullptr;
    bool ok = false;
    std::wstring wlnk;
    if (ansi_to_wide(lnk, &wlnk) &&
        SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
        // Save takes a wide path, hence the conversion of lnk above.
        ok = SUCCEEDED(file->Save(wlnk.c_str(), TRUE));
        file->Release();
    }
    link->Release();
    return ok;
}

static void write_shortcuts()
{
    const char* dir = g_app.paths.start_menu_dir;
    // An empty start menu folder means no shortcuts are made and nothing is logged.
    if (dir[0] == '\0')
        return;
    make_dir_path(dir);
    // CoUninitialize runs only when this call succeeded (S_OK or S_FALSE both need balancing); a
    // failure such as another apartment mode already on the thread leaves COM to its owner.
    HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    char lnk[TG_PATH_SIZE];
    const char* exe = g_app.paths.installed_exe;
    // ok collects both results; one failed link still lets the other be tried.
    bool ok = true;
    path_join(lnk, sizeof(lnk), dir, "Tallowguard.lnk");
    ok &= save_link(lnk, exe, "--tray", "Open Tallowguard protection", g_app.paths.install_dir);
    path_join(lnk, sizeof(lnk), dir, "Uninstall Tallowguard.lnk");
    ok &= save_link(lnk, exe, "--uninstall", "Uninstall Tallowguard", g_app.paths.install_dir);
    if (SUCCEEDED(co))
        CoUninitialize();
    if (ok)
        log_msg("INFO", "start menu shortcuts created");
    else
        log_msg("WARN", "could not create the start menu shortcuts in %s", dir);
}

static void write_context_menu()
{
    const char* exe = g_app.paths.installed_exe;
    const std::string command = install_context_command(exe);
    // A key that cannot be created is logged and skipped, the other is still written, and the
    // closing INFO line is logged either way.
    for (const char* name : kMenuKeys) {
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, name, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                            nullptr) != ERROR_SUCCESS) {
            log_msg("WARN", "could not create context menu key %s", name);
            continue;
        }
        set_sz(key, nullptr, "Scan with Tallowguard");
        set_sz(key, "Icon", exe);
        HKEY cmd = nullptr;
        if (RegCreateKeyExA(key, "command", 0, nullptr, 0, KEY_WRITE, nullptr, &cmd, nullptr) !=
            ERROR_SUCCESS) {
            log_msg("WARN", "could not create context menu command key %s\\command", name);
        } else {
            set_sz(cmd, nullptr, command.c_str());
            RegCloseKey(cmd);
        }
        RegCloseKey(key);
    }
    log_msg("INFO", "registered Explorer context menu");
}

// false when the server refused the registration.
static bool enrol(const char* server_url, const char* enrol_secret, InstallProgress progress)
{
    // The answer is the server, an empty one standalone (a repair too: the
    // prompt and the window say so); another server than the stored one
    // forgets the old enrolment, as --set-server does.
    cloud_load_state();
    const char* url = server_url != nullptr ? server_url : "";
    // forget holds only when the URL changes and an enrolment was stored: with a stored server and
    // an install id, a new server writes all three keys, clearing the id and token; otherwise only
    // server_url is written.
    const bool forget = strcmp(url, g_cloud.server_url) != 0 &&
                        (g_cloud.install_id[0] != '\0' || g_cloud.install_token[0] != '\0');
    const char* keys[] = {"server_url", "install_id", "install_token"};
    const char* values[] = {url, "", ""};
    if (!config_set_keys(keys, values, forget ? 3 : 1))
        log_msg("WARN", "install: cannot write the server URL to %s", g_app.paths.config_ini);
    // Reloaded so that g_cloud holds what was written; if the write failed, enrolment uses the
    // server already stored.
    cloud_load_state();
    const bool secret = enrol_secret != nullptr && enrol_secret[0] != '\0';
    // The secret is stored only when a server is configured; standalone leaves it out.
    if (secret && g_cloud.server_url[0] != '\0' && !config_set("enrol_secret", enrol_secret))
        log_msg("WARN", "install: cannot write the enrolment secret to %s", g_app.paths.config_ini);
    if (g_cloud.server_url[0] != '\0') {
        report(progress, "Registering with server...");
        // Failed is not fatal: the install goes on and the secret stays in config.ini.
        switch (cloud_enrol()) {
        case CloudEnrol::Done:
            // Already enrolled: the secret is not needed.
            if (secret)
                config_set("enrol_secret", "");
            break;
        // Only a refusal makes enrol return false, which install_run turns into
        // TG_INSTALL_REFUSED.
        case CloudEnrol::Refused:
            log_msg("ERROR", "install: %s", TG_REGISTER_REFUSED_TEXT);
            report(progress, TG_REGISTER_REFUSED_TEXT);
            return false;
        case CloudEnrol::Failed:
            report(progress, "Could not reach server - will retry when the service starts.");
            break;
        }
    } else {
        report(progress, "Standalone mode: running without updates/monitoring.");
    }
    return true;
}

static int service_mode(InstallProgress progress)
{
    const char* exe = g_app.paths.installed_exe;
    report(progress, "Registering Windows service...");
    register_event_source(exe);
    if (!service_register(exe)) {
        log_msg("ERROR", "service registration failed");
        report(progress, "Install failed: could not register the Windows service.");
        return 1;
    }
    report(progress, "Starting protection service...");
    // A start failure is only a warning: the service is registered and 0 is still returned.
    if (!service_start()) {
        log_msg("ERROR", "could not start service");
        report(progress, "Warning: service is installed but could not be started.");
    }
    report(progress, "Setting up the status notifier...");
    const std::string notify = install_command(exe, "--notify");
    // The notifier's Run value is under HKLM, so it starts at every user's logon, and the notifier
    // is also launched now; neither failure stops the install.
    if (!install_set_run_value(HKEY_LOCAL_MACHINE, notify.c_str()))
        log_msg("WARN", "could not write HKLM Run entry for the status notifier");
    install_launch(notify.c_str(), DETACHED_PROCESS);
    if (progress != nullptr) {
        std::string s = install_summary_service(g_app.paths.install_dir, g_cloud.server_url,
                                                g_app.paths.logs_dir);
        progress(s.c_str());
    }
    config_set("install_mode", "service");
    return 0;
}

bool install_start_tray(const char* exe)
{
    const std::string tray = install_command(exe, "--tray");
    if (!install_set_run_value(HKEY_CURRENT_USER, tray.c_str()))
        log_msg("WARN", "could not write HKCU Run entry");
    // Detached: a GUI program has no console either way, and under Wine a
    // child not detached keeps the caller's output open for as long as the
    // tray runs (a script reading it would never see its end).
    return install_launch(tray.c_str(), DETACHED_PROCESS);
}

// false when the tray could not be started now (it starts at the next logon).
static bool tray_mode(InstallProgress progress)
{
    const char* exe = g_app.paths.installed_exe;
    // Unlike service mode, install_mode is written before anything is started, so it is set even
    // when the tray cannot start.
    config_set("install_mode", "tray");
    register_event_source(exe);
    report(progress, "Starting Tallowguard...");
    // A tray that cannot start now does not fail the install; the result goes only to
    // *tray_started.
    const bool started = install_start_tray(exe);
    if (progress != nullptr) {
        if (!started)
            progress("Warning: installed but could not start yet - it will start at next logon.");
        std::string s =
            install_summary_tray(g_app.paths.install_dir, g_cloud.server_url, g_app.paths.data_dir);
        progress(s.c_str());
    }
    return started;
}

int install_run(const char* server_url, const char* enrol_secret, bool tray,
                InstallProgress progress, bool* tray_started)
{
    if (tray_started != nullptr)
        *tray_started = false;
    char self[TG_PATH_SIZE];
    if (!own_path(self, sizeof(self))) {
        log_msg("ERROR", "cannot get own path");
        return 1;
    }
    // Rights are checked before the URL and key, so a non-administrator gets this message whatever
    // was passed.
    if (!install_is_admin()) {
        log_msg("ERROR", "install requires administrator rights");
        report(progress, "Administrator rights are required to install. Right-click the Setup "
                         "file and choose 'Run as administrator'.");
        return 1;
    }
    // The same rule as --set-server: a URL no request could be made to is
    // refused before anything is changed, and an accepted one is stored as
    // --set-server stores it.
    std::string url;
    if (!cloud_server_url_read(server_url, &url)) {
        log_msg("ERROR", "install: not a server URL: %s", server_url);
        report(progress, TG_SERVER_URL_REFUSED_TEXT);
        return 1;
    }
    if (enrol_secret != nullptr && enrol_secret[0] != '\0' &&
        !fleet_enrol_secret_ok(enrol_secret)) {
        log_msg("ERROR", "install: the enrolment key is not of the right form");
        report(progress, "Install failed: the enrolment key must be 1 to 128 printable characters "
                         "without blanks.");
        return 1;
    }
    log_msg("INFO", "installing Tallowguard " TG_VERSION);
    // Engines are stopped before any path or file changes, so fewer processes hold the old program
    // during the copy.
    stop_running_engines();
    // The per-user Run value is deleted in both modes; tray mode writes it again in
    // install_start_tray.
    if (install_set_run_value(HKEY_CURRENT_USER, nullptr))
        log_msg("INFO", "removed legacy HKCU autorun entry");
    // Paths are re-derived only when the requested mode differs from the current one, so the
    // folders below belong to the mode being installed.
    if (g_app.per_user != tray) {
        g_app.per_user = tray;
        paths_init(tray);
    }
    // Folders are made before the copy, since the temporary copy is written into the install
    // folder.
    make_dir_path(g_app.paths.data_dir);
    make_dir_path(g_app.paths.quarantine_dir);
    make_dir_path(g_app.paths.logs_dir);
    make_dir_path(g_app.paths.install_dir);
    // Running from the installed location skips the copy, which would replace the running file
    // with itself; the comparison ignores ASCII case, as Windows paths do.
    if (ascii_stricmp(self, g_app.paths.installed_exe) != 0) {
        report(progress, "Copying program files...");
        service_stop();
        // Whatever still runs the installed program holds its file: a tray
        // or notifier that had not yet opened its window when asked to
        // close, one of another session, a service process that outlived its
        // stop.
        end_program_processes(g_app.paths.installed_exe);
        DWORD err = 0;
        // Retries for up to 10 s while the old program is still held.
        if (!install_copy_program(self, g_app.paths.installed_exe, 10000, &err)) {
            log_msg("ERROR", "copy failed (%lu)", err);
            report(progress, "Install failed: could not copy program files.");
            return 1;
        }
        log_msg("INFO", "copied to %s", g_app.paths.installed_exe);
    } else {
        log_msg("INFO", "already at install location");
    }
    // Written after the copy and before enrolment, which reads and writes config.ini.
    sigs_write_default();
    config_write_default();
    // The folders' rights are set only in service mode; in tray mode they keep what they inherit.
    if (!tray)
        protect_data_dirs();
    write_uninstall_entry();
    write_shortcuts();
    write_context_menu();
    // A refusal returns TG_INSTALL_REFUSED with the program already copied and registered but
    // neither service nor tray set up.
    if (!enrol(url.c_str(), enrol_secret, progress))
        return TG_INSTALL_REFUSED;
    if (tray) {
        const bool started = tray_mode(progress);
        if (tray_started != nullptr)
            *tray_started = started;
    } else if (service_mode(progress) != 0) {
        return 1;
    }
    report_event(TG_MSG_SERVICE_STARTED, TG_EVENT_INFORMATION, "installed " TG_VERSION);
    log_msg("INFO", "install complete");
    return 0;
}
