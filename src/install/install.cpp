/*
 * Builds the installer's fixed texts and values: quoted command lines, the SDDL strings for the
 * data folders, the service's recovery settings, the closing summaries and the uninstall entry's
 * size in KiB. Every function is pure and returns either a new string or a static literal.
 */
#include "install/install.h"

#include "common/build.h"
#include "install/service.h"

std::string install_command(const char* exe, const char* option)
{
    // The path is quoted so that an install folder containing spaces still parses as one program
    // name; the option is appended unquoted.
    return std::string("\"") + exe + "\" " + option;
}

std::string install_context_command(const char* exe)
{
    // %1 is quoted too, so the path Explorer passes may contain spaces.
    return std::string("\"") + exe + "\" --scan \"%1\"";
}

// FA is full control; 0x1200a9 is read and execute (FILE_GENERIC_READ |
// FILE_GENERIC_EXECUTE). OICI: inherited by files and folders below.
const char* install_data_dir_sddl()
{
    return "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
}

const char* install_quarantine_sddl()
{
    return "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
}

RecoveryActions install_recovery_actions()
{
    return RecoveryActions{86400UL, 3, 60000UL};
}

static std::string standalone_or(const char* server_url)
{
    // Null and empty both mean no server, shown as "(standalone)".
    return server_url != nullptr && server_url[0] != '\0' ? server_url : "(standalone)";
}

std::string install_summary_service(const char* install_dir, const char* server_url,
                                    const char* logs_dir)
{
    std::string s = "Installed " TG_PRODUCT_NAME " " TG_VERSION ".\n";
    s += std::string("Location: ") + install_dir + "\n";
    s += "Service: " TG_SERVICE_DISPLAY_NAME " (automatic start, runs as SYSTEM)\n";
    s += "The status notifier runs at logon and pops up alerts when threats are found and "
         "when scans finish.\n";
    s += "Server: " + standalone_or(server_url) + "\n";
    s += std::string("Logs: ") + logs_dir + "\n";
    s += "Events: Windows Event Viewer, Application log, source \"" TG_PRODUCT_NAME "\".\n";
    return s;
}

std::string install_summary_tray(const char* install_dir, const char* server_url,
                                 const char* data_dir)
{
    std::string s = "Installed " TG_PRODUCT_NAME " " TG_VERSION " (user-interface mode).\n";
    s += std::string("Location: ") + install_dir + "\n";
    s += "It starts at logon for this user and shows the " TG_PRODUCT_NAME
         " icon in the system tray.\n";
    s += "Protection runs only while you are logged in.\n";
    s += "Server: " + standalone_or(server_url) + "\n";
    s += std::string("Data: ") + data_dir + "\n";
    return s;
}

const char* uninstall_summary(bool had_service, bool had_program)
{
    if (had_service)
        return had_program ? "Service removed. Program files deleted."
                           : "Service removed. No program files were installed.";
    return had_program ? "Program files deleted."
                       : "Nothing was installed: no service and no program files were found.";
}

unsigned long install_size_kib(unsigned long long bytes)
{
    // Integer division rounds down (5000 bytes give 4 KiB, anything under 1024 bytes gives 0), and
    // the result is clamped to the 32-bit maximum so it fits the DWORD it is written to.
    unsigned long long k = bytes / 1024;
    return k > 0xFFFFFFFFULL ? 0xFFFFFFFFUL : static_cast<unsigned long>(k);
}
