#include "frontdoor/install_commands_win32.h"

#include "cloud/cloud.h"
#include "cloud/cloud_win32.h"
#include "cloud/fleet.h"
#include "common/build.h"
#include "common/console_win32.h"
#include "common/log_win32.h"
#include "common/paths_win32.h"
#include "common/text.h"
#include "install/install.h"
#include "install/installer_win32.h"
#include "install/uninstall_win32.h"
#include "ui/setup_win32.h"

#include <string>

// A typed answer without the blanks around it.
static std::string answer_of(const char* line)
{
    std::string s = line;
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return s.substr(first, s.find_last_not_of(" \t") + 1 - first);
}

// The installer, after leaving the installed mode when another one is
// chosen (as --set-mode does): a reinstall never leaves both half set up.
static int install_switching(const char* server_url, const char* enrol_secret, bool tray,
                             InstallProgress progress, bool* tray_started)
{
    if (file_exists(g_app.paths.installed_exe) && g_app.per_user != tray) {
        log_msg("INFO", "install: switching from %s mode", g_app.per_user ? "tray" : "service");
        set_mode_leave(tray);
    }
    return install_run(server_url, enrol_secret, tray, progress, tray_started);
}

static int install_in_mode(const char* server_url, const char* enrol_secret, bool tray,
                           InstallProgress progress)
{
    return install_switching(server_url, enrol_secret, tray, progress, nullptr);
}

static void wait_for_enter()
{
    console_print("\nPress Enter to close...");
    char line[256];
    console_read_line(line, sizeof(line));
}

// Whether this run was started from a console (or with its output taken by
// the caller: a GUI-subsystem program whose output is redirected has no
// console to attach to, under Wine never).
static bool started_from_console()
{
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        FreeConsole();
        return true;
    }
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
        return false;
    DWORD type = GetFileType(out);
    return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR;
}

int cmd_setup(bool with_args, const char* enrol_secret)
{
    // Started from the desktop: the setup window asks instead of the
    // console, and the installer checks the rights itself.
    if (!started_from_console()) {
        const int rc = setup_window_run(install_in_mode);
        return rc == TG_INSTALL_REFUSED ? 1 : rc;
    }
    console_open();
    if (!install_is_admin()) {
        console_print("\nAdministrator rights are required to install %s.\n", TG_PRODUCT_NAME);
        console_print("Right-click the Setup file and choose 'Run as administrator'.\n");
        return 1;
    }
    // A typed URL replaces the stored one; an empty line (or the end of the
    // input) is standalone. One that --set-server would refuse is asked again.
    std::string url;
    console_print("\nUpdate & monitoring server URL\n");
    console_print("(Enter for standalone mode - no internet features)\n");
    for (;;) {
        console_print(">");
        char line[TG_PATH_SIZE];
        if (!console_read_line(line, sizeof(line)))
            break;
        if (cloud_server_url_read(line, &url))
            break;
        console_print("%s Type it again, or press Enter for standalone mode.\n",
                      TG_SERVER_URL_REFUSED_TEXT);
    }
    // The enrolment key goes with a typed server; asked again until it has
    // the form of one (or is left empty).
    std::string secret = enrol_secret != nullptr ? enrol_secret : "";
    if (enrol_secret != nullptr && !secret.empty() && !fleet_enrol_secret_ok(secret.c_str())) {
        console_print("Not an enrolment key: it is 1 to 128 printable characters without "
                      "blanks.\n");
        return 1;
    }
    while (enrol_secret == nullptr && !url.empty()) {
        console_print("Enrolment key (Enter for none): ");
        char line[TG_ENROL_SECRET_MAX * 2 + 2];
        if (!console_read_line(line, sizeof(line)))
            break;
        secret = answer_of(line);
        if (secret.empty() || fleet_enrol_secret_ok(secret.c_str()))
            break;
        secret.clear();
        console_print("Not an enrolment key: it is 1 to 128 printable characters without blanks. "
                      "Type it again, or press Enter for none.\n");
    }
    console_print("\nProtection mode:\n");
    console_print("[1] Windows service (recommended) - silent, protects all users,\n");
    console_print("    runs even when nobody is logged in\n");
    console_print("[2] User interface (system tray) - clickable Tallowguard icon with\n");
    console_print("    status, scans and quarantine; protects only while you are logged in\n");
    // 1 or 2; anything else is asked again. The end of the input chooses
    // nothing: the setup ends there, with nothing changed.
    bool tray = false;
    for (;;) {
        console_print(">");
        char mode[64] = "";
        if (!console_read_line(mode, sizeof(mode))) {
            SecureZeroMemory(&secret[0], secret.size());
            console_print("\nNo protection mode chosen: nothing was installed.\n");
            if (!with_args)
                wait_for_enter();
            return 1;
        }
        const std::string m = answer_of(mode);
        if (m == "1" || m == "2") {
            tray = m == "2";
            break;
        }
        console_print("Please answer 1 or 2.\n");
    }
    bool tray_started = false;
    int rc = install_switching(url.c_str(), secret.c_str(), tray, nullptr, &tray_started);
    SecureZeroMemory(&secret[0], secret.size());
    if (rc == TG_INSTALL_REFUSED) {
        console_print("\n%s\n", TG_REGISTER_REFUSED_TEXT);
        rc = 1;
    }
    if (rc == 0) {
        console_print("\n%s %s installed (%s mode).\n", TG_PRODUCT_NAME, TG_VERSION,
                      tray ? "user interface" : "Windows service");
        if (tray)
            console_print(tray_started ? "Tray interface started. Look for the Tallowguard icon.\n"
                                       : "The tray will start when you next log on.\n");
        console_print("Run \"%s --help\" from an elevated prompt for scan commands.\n",
                      TG_PRODUCT_NAME);
    }
    if (!with_args)
        wait_for_enter();
    return rc;
}

int cmd_set_mode(const char* mode)
{
    console_open();
    if (!install_is_admin()) {
        console_print("Switching modes requires administrator rights.\n");
        return 1;
    }
    bool tray;
    if (ascii_stricmp(mode, "tray") == 0)
        tray = true;
    else if (ascii_stricmp(mode, "service") == 0)
        tray = false;
    else {
        console_print("Usage: --set-mode service|tray\n");
        return 1;
    }
    if (!file_exists(g_app.paths.installed_exe)) {
        console_print("Not installed.\n");
        return 1;
    }
    return set_mode_run(tray);
}

int cmd_uninstall()
{
    console_open();
    if (!install_is_admin()) {
        console_print("Uninstall requires administrator rights.\n");
        console_print("Right-click and choose 'Run as administrator'.\n");
        return 1;
    }
    return uninstall_run();
}
