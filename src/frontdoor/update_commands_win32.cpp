/*
 * Runs the two update commands: the check opens a console, loads the fleet state and reports the
 * result of cloud_check_update, while the apply command passes its two arguments straight to
 * cloud_apply_update.
 */
#include "frontdoor/update_commands_win32.h"

#include "cloud/cloud_win32.h"
#include "cloud/update_win32.h"
#include "cloud/updater_win32.h"
#include "common/console_win32.h"

int cmd_check_update()
{
    console_open();
    cloud_load_state();
    // 1 means an update was downloaded; a negative result gives exit code 1; any other value reads
    // as no update.
    const int rc = cloud_check_update();
    if (rc == 1) {
        console_print("Update downloaded — restarting into new version...\n");
    } else if (rc < 0) {
        // What failed is in the log lines printed above.
        console_print("The update check failed: nothing was updated.\n");
        return 1;
    } else {
        console_print("No updates available.\n");
    }
    return 0;
}

int cmd_apply_update(const char* pid_text, const char* new_exe_path)
{
    return cloud_apply_update(pid_text, new_exe_path);
}
