#include "frontdoor/install_commands_win32.h"

#include "cloud/cloud_win32.h"
#include "common/console_win32.h"
#include "common/paths_win32.h"
#include "common/text.h"
#include "install/install.h"
#include "install/installer_win32.h"
#include "install/uninstall_win32.h"
#include "ui/setup_win32.h"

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

int cmd_setup(bool with_args)
{
    // Started from the desktop: the setup window asks instead of the
    // console, and the installer checks the rights itself.
    if (!started_from_console())
        return setup_window_run(install_run);
    console_open();
    if (!install_is_admin()) {
        console_print("\nAdministrator rights are required to install %s.\n", TG_PRODUCT_NAME);
        console_print("Right-click the Setup file and choose 'Run as administrator'.\n");
        return 1;
    }
    cloud_load_state();
    console_print("\nUpdate & monitoring server URL\n");
    console_print("(Enter for standalone mode - no internet features)\n");
    console_print(">");
    char line[TG_PATH_SIZE];
    if (console_read_line(line, sizeof(line)))
        bounded_copy(g_cloud.server_url, line, sizeof(g_cloud.server_url));
    console_print("\nProtection mode:\n");
    console_print("[1] Windows service (recommended) - silent, protects all users,\n");
    console_print("    runs even when nobody is logged in\n");
    console_print("[2] User interface (system tray) - clickable Tallowguard icon with\n");
    console_print("    status, scans and quarantine; protects only while you are logged in\n");
    console_print(">");
    char mode[64] = "";
    const bool tray = console_read_line(mode, sizeof(mode)) && mode[0] == '2';
    // A typed URL replaces the stored one; an empty line keeps it.
    char url[sizeof(g_cloud.server_url)];
    bounded_copy(url, g_cloud.server_url, sizeof(url));
    int rc = install_run(url, tray, nullptr);
    if (rc == 0) {
        console_print("\n%s %s installed (%s mode).\n", TG_PRODUCT_NAME, TG_PRODUCT_VERSION,
                      tray ? "user interface" : "Windows service");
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
