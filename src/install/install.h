// Installation texts and decisions (pure): the command lines and registry
// data the installer writes, the security descriptors of the data folders,
// the service's recovery actions, and the closing summaries.
#pragma once

#include <string>

#define TG_PRODUCT_NAME "Tallowguard"
#define TG_PUBLISHER "Larchmere Software"

// "\"<exe>\" <option>": the service binary path ("--service"), the Run
// values ("--tray", "--notify"), the uninstall string ("--uninstall").
std::string install_command(const char* exe, const char* option);
// The Explorer context menu's command: "\"<exe>\" --scan \"%1\"".
std::string install_context_command(const char* exe);

// Security descriptor of the machine data directory, as SDDL: owner
// Administrators; protected DACL (nothing inherited from ProgramData);
// SYSTEM and Administrators full control, Users read and execute; every
// entry inherited by the files and folders below.
const char* install_data_dir_sddl();
// The same for the quarantine folder, without the Users entry: nobody but
// SYSTEM and the administrators reads what was quarantined.
const char* install_quarantine_sddl();

// The service's recovery actions: after each of its first three failures a
// restart after 60 s; the failure count is reset after a day.
struct RecoveryActions {
    unsigned long reset_period_s; // 86400
    int count;                    // 3
    unsigned long delay_ms;       // 60000 for each action
};
RecoveryActions install_recovery_actions();

// The closing summary of an installation shown by the setup window.
std::string install_summary_service(const char* install_dir, const char* server_url,
                                    const char* logs_dir);
std::string install_summary_tray(const char* install_dir, const char* server_url,
                                 const char* data_dir);

// The uninstaller's closing line (without its line end), saying only what
// it found to remove: the service, the program files, or neither.
const char* uninstall_summary(bool had_service, bool had_program);

// The size of the installed program in KiB, as the uninstall entry states it.
unsigned long install_size_kib(unsigned long long bytes);
