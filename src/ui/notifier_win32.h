// The status notifier (--notify): beside the Windows service, a hidden
// message-only window of class "TallowguardNotify" with its own icon that
// shows, for the logged-on user, the alerts the service writes to the
// notification log.
#pragma once

#include "common/win.h"

// Runs the notifier until "Exit notifier" or notifier_stop_running. 0, also
// when one already runs in this session; 1 when the window cannot be made.
int notifier_main();

// Shows the newest notification-log line newer than NotifySeen (HKCU
// Software\Tallowguard) as a balloon on `w` and stores its timestamp there.
// True when a line was shown.
bool notifier_read_log(HWND w);
