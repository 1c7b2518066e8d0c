#include "install/handoff_win32.h"

#include "common/eventlog.h"
#include "common/files_win32.h"
#include "common/handles.h"
#include "common/log_win32.h"
#include "common/paths_win32.h"
#include "common/widetext_win32.h"
#include "detect/fileio_win32.h"
#include "detect/inspect.h"
#include "detect/inspect_win32.h"
#include "detect/limits_scan.h"
#include "detect/outcome_win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <string>

bool (*g_data_dir_writable)(const char* dir) = data_dir_writable;

// A client that says nothing for this long, or does not take its answer
// in this time, is dropped.
static const DWORD kIdleMs = 1000;
// Pipe instances served at once: a silent or slow client holds one, the
// others serve on.
static const int kInstances = 4;

static const char* const kPipeSecurity = "O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;BU)";

static HANDLE g_stop = nullptr;
static HANDLE g_ready = nullptr;
static HANDLE g_thread = nullptr;

bool data_dir_writable(const char* dir)
{
    char probe[TG_PATH_SIZE];
    char name[64];
    bounded_format(name, sizeof(name), "tg-write-check-%lu.tmp", GetCurrentProcessId());
    path_join(probe, sizeof(probe), dir, name);
    HANDLE h = CreateFileW(verbatim_path(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(h);
    return true;
}

// The caller's rights, as the system decides them: the file is opened for
// DELETE (and reading) while the service acts as the pipe's client, so that
// the file's and its folder's rights, the integrity level and the
// privileges of the client all count. Nothing else runs meanwhile: no log
// line, no other file.
HANDLE handoff_open_as_caller(HANDLE pipe, const char* path, DWORD* err)
{
    const std::wstring w = verbatim_path(path);
    if (w.empty()) {
        *err = ERROR_NO_UNICODE_TRANSLATION;
        return INVALID_HANDLE_VALUE;
    }
    if (!ImpersonateNamedPipeClient(pipe)) {
        *err = GetLastError();
        return INVALID_HANDLE_VALUE;
    }
    // No delete sharing: nobody renames or deletes it while it is judged.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    const DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN;
    HANDLE h = CreateFileW(w.c_str(), DELETE | GENERIC_READ | FILE_WRITE_ATTRIBUTES, share, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    // Attribute writes are needed only for a read-only file.
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        h = CreateFileW(w.c_str(), DELETE | GENERIC_READ, share, nullptr, OPEN_EXISTING, flags,
                        nullptr);
    *err = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (!RevertToSelf()) {
        // Nothing more may run as the client: this thread ends here.
        const DWORD why = GetLastError();
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        log_msg("ERROR", "service: cannot stop acting as a hand-off client (%lu)", why);
        ExitThread(1);
    }
    return h;
}

HandoffOpen g_handoff_open_as_caller = handoff_open_as_caller;

static bool not_found(DWORD err)
{
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

// The errors that mean the caller may not have the file.
static bool refused(DWORD err)
{
    return err == ERROR_ACCESS_DENIED || err == ERROR_BAD_IMPERSONATION_LEVEL ||
           err == ERROR_CANT_OPEN_ANONYMOUS || err == ERROR_PRIVILEGE_NOT_HELD;
}

static HandoffAnswer refusal(const char* why)
{
    return HandoffAnswer{HandoffOutcome::Error, 0, why};
}

HandoffAnswer handoff_handle(const std::string& path, HANDLE pipe)
{
    // The file is held open from the rights check to the move: what is
    // judged and moved is the file the caller could delete, through the
    // handle the caller's rights gave.
    DWORD err = 0;
    HandleHolder held(g_handoff_open_as_caller(pipe, path.c_str(), &err));
    if (!held.ok()) {
        if (not_found(err))
            return HandoffAnswer{HandoffOutcome::Missing, 0, ""};
        // A folder cannot be opened as a file: not a refusal of the caller.
        const DWORD attrs = GetFileAttributesW(verbatim_path(path.c_str()).c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
            return refusal("not a file");
        if (refused(err)) {
            log_msg("WARN", "service: a hand-off of %s was refused (the caller may not delete it)",
                    path.c_str());
            return HandoffAnswer{HandoffOutcome::Denied, 0, ""};
        }
        if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION)
            return refusal("the file is in use");
        return refusal("the file cannot be opened");
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(held.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(held.get(), &info))
        return refusal("not a file on disk");
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        return refusal("not a file (a folder or a link)");

    char threat[TG_THREAT_SIZE];
    FileIdentity id = {};
    // The caller's verdict is never trusted: the file is inspected here,
    // read through the same handle.
    const int verdict = inspect_handle(held.get(), path.c_str(), threat, sizeof(threat), &id);
    if (verdict == kVerdictCannotOpen)
        return refusal("the file cannot be read");
    if (verdict != kVerdictThreat)
        return HandoffAnswer{HandoffOutcome::Clean, 0, ""};
    // The rules for a file handed over (detect/outcome.cpp) leave this
    // program's own files alone and move nothing on a heuristic verdict
    // alone: any user can name any file here.
    Detection d = {};
    d.source = DetectSource::Handoff;
    d.path = path.c_str();
    d.threat = threat;
    d.id = &id;
    d.file = held.get();
    const DetectionDone done = detection_act(d, nullptr, 0);
    switch (done.result) {
    case DetectionResult::Passed:
        return HandoffAnswer{HandoffOutcome::Clean, 0, ""};
    case DetectionResult::ReportedOnly:
    case DetectionResult::Kept:
        return HandoffAnswer{HandoffOutcome::Kept, 0, threat};
    case DetectionResult::Quarantined:
        return HandoffAnswer{HandoffOutcome::Quarantined, done.id, threat};
    case DetectionResult::Deleted:
        return HandoffAnswer{HandoffOutcome::Deleted, 0, threat};
    case DetectionResult::Failed:
        break;
    }
    return HandoffAnswer{HandoffOutcome::Failed, 0, threat};
}

// Waits for an overlapped operation on `pipe`; false on stop or time-out
// (the operation is then cancelled).
static bool finish(HANDLE pipe, OVERLAPPED* ov, BOOL started, DWORD timeout, DWORD* done,
                   DWORD* err)
{
    *err = started ? ERROR_SUCCESS : GetLastError();
    if (!started && *err != ERROR_IO_PENDING)
        return *err == ERROR_MORE_DATA || *err == ERROR_PIPE_CONNECTED;
    HANDLE waits[2] = {ov->hEvent, g_stop};
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, timeout);
    if (w != WAIT_OBJECT_0) {
        CancelIo(pipe);
        GetOverlappedResult(pipe, ov, done, TRUE);
        *err = ERROR_OPERATION_ABORTED;
        return false;
    }
    if (GetOverlappedResult(pipe, ov, done, FALSE)) {
        *err = ERROR_SUCCESS;
        return true;
    }
    *err = GetLastError();
    return *err == ERROR_MORE_DATA;
}

// Answers the requests of one connection until the client closes it, says
// nothing for kIdleMs, or sends a request too long to read.
static void serve_connection(HANDLE pipe, HANDLE ev)
{
    HandoffRate rate = {};
    for (;;) {
        char buf[kHandoffRequestMax + 1];
        OVERLAPPED ov = {};
        ov.hEvent = ev;
        DWORD got = 0, err = 0;
        BOOL r = ReadFile(pipe, buf, sizeof(buf), &got, &ov);
        if (!finish(pipe, &ov, r, kIdleMs, &got, &err))
            return;
        const bool too_long = err == ERROR_MORE_DATA || got > kHandoffRequestMax;
        std::string answer;
        std::string path;
        const char* why = "request too long";
        if (!handoff_rate_take(&rate, GetTickCount())) {
            log_msg("WARN", "service: refused a hand-off request (too many requests)");
            answer = handoff_answer(HandoffAnswer{HandoffOutcome::Error, 0, "too many requests"});
        } else if (too_long || !handoff_parse_request(buf, got, &path, &why)) {
            log_msg("WARN", "service: refused a hand-off request (%s)", why);
            answer = handoff_answer(HandoffAnswer{HandoffOutcome::Error, 0, why});
        } else {
            answer = handoff_answer(handoff_handle(path, pipe));
        }
        ov = {};
        ov.hEvent = ev;
        DWORD put = 0;
        r = WriteFile(pipe, answer.data(), static_cast<DWORD>(answer.size()), &put, &ov);
        if (!finish(pipe, &ov, r, kIdleMs, &put, &err) || too_long)
            return;
    }
}

static HANDLE create_instance(bool first, SECURITY_ATTRIBUTES* sa)
{
    HANDLE h = CreateNamedPipeA(
        TG_HANDOFF_PIPE,
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        kInstances, static_cast<DWORD>(kHandoffAnswerMax),
        static_cast<DWORD>(kHandoffRequestMax + 1), 0, sa);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

// Serves one pipe instance, kept for the thread's life: between two
// callers the name stays, and callers that come meanwhile take another
// instance or wait for this one.
static DWORD WINAPI instance_thread(LPVOID param)
{
    HandleHolder pipe(static_cast<HANDLE>(param));
    HandleHolder ev(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    while (ev.ok() && WaitForSingleObject(g_stop, 0) != WAIT_OBJECT_0) {
        OVERLAPPED ov = {};
        ResetEvent(ev.get());
        ov.hEvent = ev.get();
        DWORD n = 0, err = 0;
        // The thread waits here most of its life: the stack that Wine wrote
        // at its start, and what the last inspection used, go back first.
        thread_stack_trim();
        BOOL r = ConnectNamedPipe(pipe.get(), &ov);
        if (finish(pipe.get(), &ov, r, INFINITE, &n, &err))
            serve_connection(pipe.get(), ev.get());
        DisconnectNamedPipe(pipe.get());
    }
    return 0;
}

static DWORD WINAPI server_thread(LPVOID)
{
    // Users may connect and ask; only SYSTEM and the administrators may do
    // more. The administrators own it, which nobody else can make a pipe
    // say: the clients check it before they let the server act as them.
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, FALSE};
    ConvertStringSecurityDescriptorToSecurityDescriptorA(kPipeSecurity, SDDL_REVISION_1,
                                                         &sa.lpSecurityDescriptor, nullptr);
    // The first instance claims the name: a pipe of that name made by
    // anyone else first is never joined.
    HANDLE first = nullptr;
    while (WaitForSingleObject(g_stop, 0) != WAIT_OBJECT_0) {
        first = create_instance(true, &sa);
        if (first != nullptr)
            break;
        SetEvent(g_ready);
        log_msg("WARN", "service: cannot create the hand-off pipe (%lu)", GetLastError());
        WaitForSingleObject(g_stop, 30000);
    }
    HANDLE workers[kInstances];
    int count = 0;
    for (int i = 1; first != nullptr && i < kInstances; i++) {
        HANDLE pipe = create_instance(false, &sa);
        if (pipe == nullptr)
            break;
        workers[count] = CreateThread(nullptr, 0, instance_thread, pipe, 0, nullptr);
        if (workers[count] == nullptr) {
            CloseHandle(pipe);
            break;
        }
        count++;
    }
    LocalFree(sa.lpSecurityDescriptor);
    SetEvent(g_ready);
    if (first != nullptr)
        instance_thread(first);
    if (count > 0)
        WaitForMultipleObjects(static_cast<DWORD>(count), workers, TRUE, INFINITE);
    for (int i = 0; i < count; i++)
        CloseHandle(workers[i]);
    return 0;
}

void handoff_server_start()
{
    if (g_thread != nullptr)
        return;
    g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_thread = CreateThread(nullptr, 0, server_thread, nullptr, 0, nullptr);
    // Callers that come right after the start find the pipe there.
    if (g_thread != nullptr)
        WaitForSingleObject(g_ready, 5000);
}

void handoff_server_stop()
{
    if (g_thread == nullptr)
        return;
    SetEvent(g_stop);
    WaitForSingleObject(g_thread, INFINITE);
    CloseHandle(g_thread);
    CloseHandle(g_stop);
    CloseHandle(g_ready);
    g_thread = nullptr;
    g_stop = nullptr;
    g_ready = nullptr;
}

bool handoff_server_trusted(HANDLE pipe)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    const bool trusted = owner != nullptr && (IsWellKnownSid(owner, WinLocalSystemSid) ||
                                              IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
    LocalFree(sd);
    return trusted;
}

bool handoff_send_raw(const std::string& request, std::string* answer)
{
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 20 && h == INVALID_HANDLE_VALUE; i++) {
        // The service opens the file as this caller, which needs the
        // impersonation level; only for this one call (no dynamic tracking).
        h = CreateFileA(TG_HANDOFF_PIPE, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        SECURITY_SQOS_PRESENT | SECURITY_IMPERSONATION | SECURITY_EFFECTIVE_ONLY,
                        nullptr);
        if (h != INVALID_HANDLE_VALUE)
            break;
        // Busy with another caller: wait for the next instance.
        if (GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeA(TG_HANDOFF_PIPE, 1000))
            return false;
    }
    if (h == INVALID_HANDLE_VALUE)
        return false;
    HandleHolder pipe(h);
    // Nothing is sent (and so nothing can act as this user) before the pipe
    // is known to be the service's.
    if (!handoff_server_trusted(pipe.get())) {
        log_msg("WARN", "hand-off: the pipe %s is not the service's; nothing was sent to it",
                TG_HANDOFF_PIPE);
        return false;
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);
    char buf[kHandoffAnswerMax + 1];
    DWORD got = 0;
    if (!TransactNamedPipe(pipe.get(), const_cast<char*>(request.data()),
                           static_cast<DWORD>(request.size()), buf, sizeof(buf), &got, nullptr) &&
        GetLastError() != ERROR_MORE_DATA)
        return false;
    answer->assign(buf, got);
    return true;
}

bool handoff_send(const char* path, HandoffAnswer* out)
{
    const std::string request = handoff_request(path);
    if (request.empty()) {
        *out = HandoffAnswer{HandoffOutcome::Error, 0, "the path cannot be sent"};
        return true;
    }
    std::string answer;
    if (!handoff_send_raw(request, &answer))
        return false;
    if (!handoff_parse_answer(answer.data(), answer.size(), out))
        *out = HandoffAnswer{HandoffOutcome::Error, 0, "the service's answer was not understood"};
    return true;
}
