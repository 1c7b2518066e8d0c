#include "cloud/updater_win32.h"

#include "cloud/staged_win32.h"
#include "common/handles.h"
#include "common/limits.h"
#include "common/log_win32.h"
#include "common/text.h"
#include "common/uiinstance_win32.h"
#include "common/widetext_win32.h"

#include <userenv.h>
#include <wtsapi32.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

UpdaterTimings updater_timings_shipped()
{
    return UpdaterTimings{60000, 3000, 15, 1000, 60000, 250, 30000, 5000, 10, 500};
}

UpdaterTimings g_updater_timings = updater_timings_shipped();

bool program_sibling(const char* program, const char* ext, char* out, size_t size)
{
    const char* dot = strrchr(program, '.');
    const char* slash = strrchr(program, '\\');
    size_t stem = (dot != nullptr && (slash == nullptr || dot > slash))
                      ? static_cast<size_t>(dot - program)
                      : strlen(program);
    return !bounded_format(out, size, "%.*s%s", static_cast<int>(stem), program, ext);
}

static void wait_for_process(const char* pid_text)
{
    const UpdaterTimings& t = g_updater_timings;
    DWORD pid = static_cast<DWORD>(strtoul(pid_text, nullptr, 10));
    HandleHolder p(pid != 0 ? OpenProcess(SYNCHRONIZE, FALSE, pid) : nullptr);
    if (p.ok())
        WaitForSingleObject(p.get(), t.old_process_wait_ms);
    else
        Sleep(t.no_process_sleep_ms);
}

static void wait_stopped(SC_HANDLE svc)
{
    const UpdaterTimings& t = g_updater_timings;
    for (DWORD waited = 0; waited < t.stopped_wait_ms; waited += t.status_poll_ms) {
        SERVICE_STATUS_PROCESS sp;
        DWORD need = 0;
        if (!QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp),
                                  sizeof sp, &need) ||
            sp.dwCurrentState == SERVICE_STOPPED)
            return;
        Sleep(t.status_poll_ms);
    }
}

static void stop_service(const char* name)
{
    ScHolder scm(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm.ok())
        return;
    ScHolder svc(OpenServiceA(scm.get(), name, SERVICE_STOP | SERVICE_QUERY_STATUS));
    SERVICE_STATUS st;
    if (!svc.ok() || !QueryServiceStatus(svc.get(), &st) || st.dwCurrentState == SERVICE_STOPPED)
        return;
    log_msg("INFO", "cloud: stopping service %s to replace its program", name);
    ControlService(svc.get(), SERVICE_CONTROL_STOP, &st);
    wait_stopped(svc.get());
}

// Installs the staged program over the target, the target kept as `old`:
// the staged bytes are copied beside the target while they are hashed
// against the digest the update check verified, so what is moved into place
// is exactly what was verified, whatever happened to the download since.
static UpdaterOutcome install_staged(const UpdaterJob& job, const char* old,
                                     std::vector<DWORD>* ended_sessions)
{
    const UpdaterTimings& t = g_updater_timings;
    char digest[65];
    if (!staged_digest_read(job.staged_exe, digest)) {
        log_msg("ERROR", "cloud: no verified digest beside %s — update refused", job.staged_exe);
        return UpdaterOutcome::Refused;
    }
    char tmp[TG_PATH_SIZE];
    if (!program_sibling(job.target, ".exe.tmp", tmp, sizeof tmp))
        return UpdaterOutcome::NotMoved;
    DWORD err = 0;
    switch (copy_verified(job.staged_exe, tmp, digest, &err)) {
    case CopyVerified::Copied:
        break;
    case CopyVerified::Mismatch:
        log_msg("ERROR",
                "cloud: staged engine %s no longer matches its verified digest — update "
                "refused",
                job.staged_exe);
        return UpdaterOutcome::Refused;
    case CopyVerified::Unreadable:
        log_msg("ERROR", "cloud: cannot read staged engine %s (%lu) — update refused",
                job.staged_exe, err);
        return UpdaterOutcome::Refused;
    case CopyVerified::Failed:
        log_msg("ERROR", "cloud: cannot write %s (%lu)", tmp, err);
        return UpdaterOutcome::NotMoved;
    }
    // A service started since (or one that was running when a command line
    // staged the update) holds the program: it is stopped for the swap and
    // started again below; so is a tray of this session.
    stop_service(job.service);
    tray_stop_running();
    // This session's notifier is asked to end; those of other sessions (and
    // anything else still running the program) are ended, or the program
    // file could not be moved. The sessions they ran in get a notifier again.
    notifier_stop_running();
    end_program_processes(job.target, ended_sessions);
    if (!move_with_retries(job.target, old, t.move_attempts, t.move_gap_ms, &err) &&
        err != ERROR_FILE_NOT_FOUND) {
        log_msg("ERROR", "cloud: could not move %s aside (%lu)", job.target, err);
        delete_file(tmp);
        return UpdaterOutcome::NotMoved;
    }
    if (!move_with_retries(tmp, job.target, t.move_attempts, t.move_gap_ms, &err)) {
        log_msg("ERROR", "cloud: could not move the new engine into place (%lu)", err);
        delete_file(tmp);
        DWORD back_err = 0;
        if (!move_with_retries(old, job.target, t.move_attempts, t.move_gap_ms, &back_err))
            log_msg("ERROR", "cloud: could not put %s back (%lu)", job.target, back_err);
        return UpdaterOutcome::NotMoved;
    }
    return UpdaterOutcome::Updated;
}

enum class Started { Yes, No, NoService };

// A service that started but never got to RUNNING (or fell back to STOPPED)
// is ended, so that its program file can be put back.
static void end_failed_service(SC_HANDLE svc)
{
    const UpdaterTimings& t = g_updater_timings;
    SERVICE_STATUS st;
    ControlService(svc, SERVICE_CONTROL_STOP, &st);
    SERVICE_STATUS_PROCESS sp;
    DWORD need = 0;
    if (QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof sp,
                             &need) &&
        sp.dwProcessId != 0) {
        HandleHolder p(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, sp.dwProcessId));
        if (p.ok()) {
            TerminateProcess(p.get(), 1);
            WaitForSingleObject(p.get(), t.stopped_wait_ms);
        }
    }
    wait_stopped(svc);
}

// Starts the service and waits for it to report RUNNING.
static Started start_service(const char* name)
{
    const UpdaterTimings& t = g_updater_timings;
    ScHolder scm(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm.ok())
        return Started::NoService;
    ScHolder svc(
        OpenServiceA(scm.get(), name, SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!svc.ok())
        return Started::NoService;
    if (!StartServiceA(svc.get(), 0, nullptr)) {
        DWORD e = GetLastError();
        // Started by someone else meanwhile: it runs.
        if (e == ERROR_SERVICE_ALREADY_RUNNING)
            return Started::Yes;
        log_msg("ERROR", "cloud: StartService failed (%lu)", e);
        return Started::No;
    }
    for (DWORD waited = 0;; waited += t.status_poll_ms) {
        SERVICE_STATUS_PROCESS sp;
        DWORD need = 0;
        if (QueryServiceStatusEx(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp),
                                 sizeof sp, &need)) {
            if (sp.dwCurrentState == SERVICE_RUNNING)
                return Started::Yes;
            if (sp.dwCurrentState == SERVICE_STOPPED) {
                log_msg("ERROR", "cloud: service stopped while starting (exit code %lu)",
                        sp.dwWin32ExitCode);
                return Started::No;
            }
        }
        if (waited >= t.running_wait_ms)
            break;
        Sleep(t.status_poll_ms);
    }
    log_msg("ERROR", "cloud: service did not report RUNNING within %lu s",
            static_cast<unsigned long>(t.running_wait_ms / 1000));
    end_failed_service(svc.get());
    return Started::No;
}

// Starts the program as the tray; it counts as started when it is still
// running a moment later.
static bool start_tray(const char* program)
{
    char cmd[1040];
    bounded_format(cmd, sizeof cmd, "\"%s\" --tray", program);
    HandleHolder proc;
    if (!launch_detached(cmd, CREATE_NO_WINDOW, &proc)) {
        log_msg("ERROR", "cloud: could not relaunch tray (%lu)", GetLastError());
        return false;
    }
    if (WaitForSingleObject(proc.get(), g_updater_timings.tray_alive_ms) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(proc.get(), &code);
        log_msg("ERROR", "cloud: could not relaunch tray (%lu)", code);
        return false;
    }
    return true;
}

// Restarts the agent in the mode it finds: the service when one is
// registered, else the tray. True when it runs; *service says which.
static bool restart_agent(const UpdaterJob& job, bool updated, bool* service)
{
    *service = false;
    switch (start_service(job.service)) {
    case Started::Yes:
        *service = true;
        if (updated)
            log_msg("INFO", "cloud: engine updated, service restarted");
        return true;
    case Started::No:
        // The new program is put back by the caller; the previous one goes
        // on as the tray when even the service cannot start it.
        if (updated)
            return false;
        break;
    case Started::NoService:
        break;
    }
    if (!start_tray(job.target))
        return false;
    if (updated)
        log_msg("INFO", "cloud: engine updated, tray relaunched");
    return true;
}

static void delete_self(const char* self)
{
    const UpdaterTimings& t = g_updater_timings;
    const std::wstring w = verbatim_path(self);
    for (int i = 0; i < t.self_delete_attempts; i++) {
        if (i > 0)
            Sleep(t.self_delete_gap_ms);
        if (DeleteFileW(w.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND)
            return;
    }
    // Windows keeps a running program's file: it goes at the next restart.
    MoveFileExW(w.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

// Starts `cmdline` in `session` as that session's user, on its interactive
// desktop: the service and the updater it starts run in a session of their
// own, apart from the users' (this needs the service's rights).
static bool launch_as_session_user(const char* cmdline, DWORD session)
{
    HANDLE raw = nullptr;
    if (!WTSQueryUserToken(session, &raw))
        return false;
    HandleHolder token(raw);
    std::wstring wcmd;
    if (!ansi_to_wide(cmdline, &wcmd)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    void* env = nullptr;
    if (!CreateEnvironmentBlock(&env, token.get(), FALSE))
        env = nullptr;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    wchar_t desktop[] = L"winsta0\\default";
    si.lpDesktop = desktop;
    PROCESS_INFORMATION pi = {};
    const BOOL ok = CreateProcessAsUserW(token.get(), nullptr, &wcmd[0], nullptr, nullptr, FALSE,
                                         DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP |
                                             (env != nullptr ? CREATE_UNICODE_ENVIRONMENT : 0),
                                         env, nullptr, &si, &pi);
    const DWORD err = GetLastError();
    if (env != nullptr)
        DestroyEnvironmentBlock(env);
    if (!ok) {
        SetLastError(err);
        return false;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

// Starts the status notifier on `program` again in `session`: in this
// process's own session as a detached process, in another as its user.
static void restart_notifier(const char* program, DWORD session)
{
    char cmd[1040];
    bounded_format(cmd, sizeof cmd, "\"%s\" --notify", program);
    DWORD own = 0;
    const bool here = ProcessIdToSessionId(GetCurrentProcessId(), &own) && own == session;
    if (!here && session == 0)
        return; // the services' session: a run ended there was no user's notifier
    if (!(here ? launch_detached(cmd, CREATE_NO_WINDOW, nullptr)
               : launch_as_session_user(cmd, session)))
        log_msg("WARN", "cloud: could not restart the status notifier of session %lu (%lu)",
                session, GetLastError());
}

UpdaterOutcome updater_run(const UpdaterJob& job)
{
    wait_for_process(job.pid_text);
    // The notifiers are stopped for the swap and started again on whichever
    // program is in place after it: this session's, and one in each session
    // where a run of the program was ended (the users' notifiers, which the
    // service's updater, in a session of its own, does not see).
    const bool notifier = ui_instance_find(TG_NOTIFY_CLASS) != nullptr;
    DWORD own = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &own);
    std::vector<DWORD> sessions; // where runs of the program were ended
    char old[TG_PATH_SIZE];
    UpdaterOutcome out = UpdaterOutcome::NotMoved;
    if (program_sibling(job.target, ".old.exe", old, sizeof old))
        out = install_staged(job, old, &sessions);
    // The download and its digest go, whether or not they were installed.
    char digest_path[TG_PATH_SIZE];
    delete_file(job.staged_exe);
    if (staged_digest_path(job.staged_exe, digest_path, sizeof digest_path))
        delete_file(digest_path);

    bool service = false;
    if (out == UpdaterOutcome::Updated && !restart_agent(job, true, &service)) {
        DWORD err = 0;
        if (move_with_retries(old, job.target, g_updater_timings.move_attempts,
                              g_updater_timings.move_gap_ms, &err)) {
            log_msg("ERROR", "cloud: updated engine did not start — previous engine restored");
            out = UpdaterOutcome::RolledBack;
        } else {
            log_msg("ERROR",
                    "cloud: updated engine did not start and %s could not be put back "
                    "(%lu)",
                    old, err);
        }
        restart_agent(job, false, &service);
    } else if (out != UpdaterOutcome::Updated) {
        restart_agent(job, false, &service);
    }
    // Without the service the agent is a user's tray, which shows what a
    // notifier would: a run ended in another session was a tray, and starts
    // again at that user's logon.
    if (notifier)
        restart_notifier(job.target, own);
    for (DWORD session : sessions)
        if (service && !(notifier && session == own))
            restart_notifier(job.target, session);
    if (job.self != nullptr)
        delete_self(job.self);
    return out;
}

int cloud_apply_update(const char* pid_text, const char* new_exe_path)
{
    wchar_t wself[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, wself, MAX_PATH);
    char self[TG_PATH_SIZE];
    if (n == 0 || n >= MAX_PATH || !wide_path_to_ansi(std::wstring(wself, n), self, sizeof self)) {
        log_msg("ERROR", "cloud: updater cannot name its own file");
        return 0;
    }
    char target[TG_PATH_SIZE];
    const char* upd = strstr(self, ".upd.exe");
    if (upd == nullptr) {
        log_msg("ERROR", "cloud: %s is no updater stub (.upd.exe)", self);
        return 0;
    }
    bounded_format(target, sizeof target, "%.*s.exe%s", static_cast<int>(upd - self), self,
                   upd + strlen(".upd.exe"));
    log_msg("INFO", "cloud: updater for %s started (waiting for pid %s)", target, pid_text);
    UpdaterJob job = {pid_text, target, new_exe_path, "Tallowguard", self};
    updater_run(job);
    return 0;
}
