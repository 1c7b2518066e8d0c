/*
 * Drives the local Service Control Manager for the one service named TG_SERVICE_NAME. Each public
 * call opens the manager and the service with only the rights it needs, acts, and lets ScHolder
 * close both handles on return. service_register creates the service or rewrites the binary path
 * of the existing one, then service_set_recovery sends the restart actions and the description
 * through the replaceable g_service_config2. service_stop sends the stop control and waits for
 * both the STOPPED state and the end of the process, and service_remove calls it before it deletes
 * the registration.
 */
#include "install/service_win32.h"

#include "common/handles.h"
#include "common/log_win32.h"
#include "common/text.h"
#include "install/install.h"
#include "install/service.h"

#include <string>

// Defaults to the real ANSI call. Only the recovery and description settings go through this
// pointer, so a test that swaps it sees exactly those two requests.
BOOL(WINAPI* g_service_config2)(SC_HANDLE, DWORD, LPVOID) = ChangeServiceConfig2A;

bool service_query(char* state, size_t size)
{
    ScHolder scm(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm.ok())
        return false;
    ScHolder svc(
        OpenServiceA(scm.get(), TG_SERVICE_NAME, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
    if (!svc.ok())
        return false;
    SERVICE_STATUS st;
    if (!QueryServiceStatus(svc.get(), &st))
        return false;
    // The length passed on is capped at 32, so a 64-byte caller buffer still gets at most 31
    // characters. Any state outside 1..7 gives "unknown".
    bounded_copy(state, service_state_word(st.dwCurrentState), size < 32 ? size : 32);
    return true;
}

void service_set_recovery(SC_HANDLE svc)
{
    RecoveryActions r = install_recovery_actions();
    SC_ACTION actions[3];
    // All three slots get the same restart action and delay. cActions below takes r.count, so only
    // the first r.count slots are read, and r.count has to stay at most 3 to fit the array.
    for (int i = 0; i < 3; i++) {
        actions[i].Type = SC_ACTION_RESTART;
        actions[i].Delay = r.delay_ms;
    }
    SERVICE_FAILURE_ACTIONSA fa = {};
    fa.dwResetPeriod = r.reset_period_s;
    fa.lpRebootMsg = nullptr;
    fa.lpCommand = nullptr;
    fa.cActions = static_cast<DWORD>(r.count);
    fa.lpsaActions = actions;
    if (!g_service_config2(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &fa))
        log_msg("WARN", "could not set service recovery actions (%lu)", GetLastError());
    SERVICE_DESCRIPTIONA d;
    d.lpDescription = const_cast<LPSTR>(TG_SERVICE_DESCRIPTION);
    // Sent through the same pointer, and sent even when the recovery actions failed.
    g_service_config2(svc, SERVICE_CONFIG_DESCRIPTION, &d);
}

bool service_register(const char* exe)
{
    ScHolder scm(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!scm.ok()) {
        log_msg("ERROR", "OpenSCManager failed (%lu)", GetLastError());
        return false;
    }
    // The same command line is used to create and to refresh, so a reinstall from a new location
    // repoints an existing registration at it.
    const std::string bin = install_command(exe, "--service");
    ScHolder svc(CreateServiceA(scm.get(), TG_SERVICE_NAME, TG_SERVICE_DISPLAY_NAME,
                                SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                SERVICE_ERROR_NORMAL, bin.c_str(), nullptr, nullptr, nullptr,
                                nullptr, nullptr));
    if (svc.ok()) {
        log_msg("INFO", "service registered (%s)", TG_SERVICE_DISPLAY_NAME);
    } else {
        DWORD err = GetLastError();
        // ERROR_SERVICE_EXISTS is the only failure that goes on to refreshing. Any other
        // CreateService error ends the call with false.
        if (err != ERROR_SERVICE_EXISTS) {
            log_msg("ERROR", "CreateService failed (%lu)", err);
            return false;
        }
        svc.reset(OpenServiceA(scm.get(), TG_SERVICE_NAME, SERVICE_ALL_ACCESS));
        if (!svc.ok())
            return true;
        ChangeServiceConfigA(svc.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                             SERVICE_ERROR_NORMAL, bin.c_str(), nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr);
        log_msg("INFO", "service already registered: binary path refreshed");
    }
    service_set_recovery(svc.get());
    return true;
}

bool service_start()
{
    ScHolder scm(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm.ok()) {
        log_msg("ERROR", "OpenSCManager failed (%lu)", GetLastError());
        return false;
    }
    ScHolder svc(OpenServiceA(scm.get(), TG_SERVICE_NAME, SERVICE_START));
    if (!svc.ok())
        return false;
    if (StartServiceA(svc.get(), 0, nullptr)) {
        log_msg("INFO", "service start requested");
        return true;
    }
    DWORD err = GetLastError();
    // Starting a service that is already running counts as success, so a repeated install does not
    // report an error.
    if (err == ERROR_SERVICE_ALREADY_RUNNING)
        return true;
    log_msg("ERROR", "StartService failed (%lu)", err);
    return false;
}

// The service's process, opened before it is asked to stop: STOPPED is
// reported before the process has ended, and until it has, its program file
// cannot be replaced.
static HANDLE service_process(SC_HANDLE svc)
{
    SERVICE_STATUS_PROCESS sp;
    DWORD need = 0;
    // A process id of 0 means no process runs. The caller's own id is skipped because a stop
    // issued from inside the service's process would only wait out its own 20-second limit.
    if (!QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof(sp),
                              &need) ||
        sp.dwProcessId == 0 || sp.dwProcessId == GetCurrentProcessId())
        return nullptr;
    // SYNCHRONIZE is the only right asked for, because the handle is used just to wait for the
    // end. Null here makes the caller skip that wait.
    return OpenProcess(SYNCHRONIZE, FALSE, sp.dwProcessId);
}

void service_stop()
{
    ScHolder scm(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm.ok()) {
        log_msg("ERROR", "OpenSCManager failed (%lu)", GetLastError());
        return;
    }
    ScHolder svc(OpenServiceA(scm.get(), TG_SERVICE_NAME, SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!svc.ok())
        return;
    HandleHolder process(service_process(svc.get()));
    SERVICE_STATUS st;
    bool asked = ControlService(svc.get(), SERVICE_CONTROL_STOP, &st) != FALSE;
    const DWORD err = asked ? 0 : GetLastError();
    // A service already stopping (the named stop event reached it first)
    // takes no control: waiting for it is the same.
    if (err == ERROR_SERVICE_NOT_ACTIVE) {
        log_msg("INFO", "service was not running");
        return;
    }
    // With ERROR_SERVICE_CANNOT_ACCEPT_CTRL, asked is false but the call goes on, so a stop
    // already pending is waited on like one just requested.
    if (!asked && err != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
        log_msg("WARN", "ControlService(stop) failed (%lu)", err);
        return;
    }
    bool stopped = false;
    // Forty polls 500 ms apart give the 20 s limit. A failing status query also ends the wait as
    // though the service had stopped.
    for (int i = 0; i < 40; i++) {
        if (!QueryServiceStatus(svc.get(), &st) || st.dwCurrentState == SERVICE_STOPPED) {
            stopped = true;
            break;
        }
        Sleep(500);
    }
    // The process gets up to 20 s more after the polling. If it is still running, the call returns
    // with a WARN and neither stopped message.
    if (process.ok() && WaitForSingleObject(process.get(), 20000) != WAIT_OBJECT_0) {
        log_msg("WARN", "the service's process has not ended");
        return;
    }
    if (stopped)
        log_msg("INFO", "service stopped");
    else
        log_msg("WARN", "the service did not stop in time");
}

void service_remove()
{
    // service_stop opens and closes its own handles, so none from this call are held while it
    // waits, and the deletion below meets a stopped service.
    service_stop();
    ScHolder scm(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm.ok()) {
        log_msg("ERROR", "OpenSCManager failed (%lu)", GetLastError());
        return;
    }
    ScHolder svc(OpenServiceA(scm.get(), TG_SERVICE_NAME, DELETE));
    if (!svc.ok())
        return;
    if (DeleteService(svc.get()))
        log_msg("INFO", "service registration removed");
    else
        log_msg("ERROR", "DeleteService failed (%lu)", GetLastError());
}
