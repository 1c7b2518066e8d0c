#include "install/handoff_win32.h"

#include "common/eventlog.h"
#include "common/handles.h"
#include "common/log_win32.h"
#include "common/paths_win32.h"
#include "common/widetext_win32.h"
#include "detect/fileio_win32.h"
#include "detect/inspect.h"
#include "detect/inspect_win32.h"
#include "detect/limits_scan.h"
#include "detect/protected_path_win32.h"
#include "detect/quarantine_win32.h"
#include "detect/scan_win32.h"

#include <sddl.h>

#include <string>

bool (*g_data_dir_writable)(const char* dir) = data_dir_writable;

// A client that connects and then says nothing is dropped after this long.
static const DWORD kIoTimeoutMs = 5000;

static HANDLE g_stop = nullptr;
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

static bool same_file(const char* path, const FileIdentity& id)
{
    HandleHolder h(CreateFileW(verbatim_path(path).c_str(), 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    return h.ok() && GetFileInformationByHandle(h.get(), &info) &&
           info.dwVolumeSerialNumber == id.volume && info.nFileIndexHigh == id.index_high &&
           info.nFileIndexLow == id.index_low;
}

// The program's own image and the installed program: their keyword tables
// look like a threat to the heuristics, and a user must not be able to
// have the service take them away.
static bool is_program_file(const FileIdentity& id)
{
    if (!id.valid)
        return false;
    wchar_t w[TG_PATH_SIZE];
    DWORD n = GetModuleFileNameW(nullptr, w, TG_PATH_SIZE);
    char self[TG_PATH_SIZE];
    if (n > 0 && n < TG_PATH_SIZE && wide_path_to_ansi(std::wstring(w, n), self, sizeof(self)) &&
        same_file(self, id))
        return true;
    return same_file(g_app.paths.installed_exe, id);
}

HandoffAnswer handoff_handle(const std::string& path)
{
    char threat[TG_THREAT_SIZE];
    FileIdentity id = {};
    // The caller's verdict is never trusted: the file is inspected here.
    const int verdict = inspect_file_ex(path.c_str(), threat, sizeof(threat), &id);
    if (verdict == kVerdictCannotOpen &&
        GetFileAttributesW(verbatim_path(path.c_str()).c_str()) == INVALID_FILE_ATTRIBUTES &&
        (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND))
        return HandoffAnswer{HandoffOutcome::Missing, 0, ""};
    if (verdict != kVerdictThreat || is_program_file(id))
        return HandoffAnswer{HandoffOutcome::Clean, 0, ""};
    log_msg("DETECT", "DETECTED threat=%s file=%s (handed over by a scan)", threat, path.c_str());
    report_event(TG_MSG_THREAT_DETECTED, TG_EVENT_WARNING, threat, path.c_str());
    char why[TG_KEPT_WHY_SIZE];
    if (verdict_kept_in_place(path.c_str(), threat, why, sizeof(why))) {
        log_msg("DETECT", "left in place: %s (%s)", path.c_str(), why);
        return HandoffAnswer{HandoffOutcome::Kept, 0, threat};
    }
    // Any user can name any file here: a heuristic verdict alone (which
    // ordinary programs can draw) moves nothing that was handed over; the
    // caller is told and the file stays.
    if (verdict_is_heuristic(threat)) {
        log_msg("DETECT", "left in place: %s (heuristic verdict on a file handed over)",
                path.c_str());
        if (g_detect_sink.report_detection != nullptr)
            g_detect_sink.report_detection(threat, path.c_str());
        return HandoffAnswer{HandoffOutcome::Kept, 0, threat};
    }
    long r = quarantine_file_ex(path.c_str(), threat, &id);
    if (g_detect_sink.report_detection != nullptr)
        g_detect_sink.report_detection(threat, path.c_str());
    if (r < 0) {
        log_msg("ERROR", "quarantine failed: %s", path.c_str());
        return HandoffAnswer{HandoffOutcome::Failed, 0, threat};
    }
    if (r == 0)
        return HandoffAnswer{HandoffOutcome::Deleted, 0, threat};
    return HandoffAnswer{HandoffOutcome::Quarantined, r, threat};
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

static void serve_one(HANDLE pipe, HANDLE ev)
{
    char buf[kHandoffRequestMax + 1];
    OVERLAPPED ov = {};
    ov.hEvent = ev;
    DWORD got = 0, err = 0;
    BOOL r = ReadFile(pipe, buf, sizeof(buf), &got, &ov);
    if (!finish(pipe, &ov, r, kIoTimeoutMs, &got, &err))
        return;
    std::string answer;
    std::string path;
    const char* why = "request too long";
    if (err == ERROR_MORE_DATA || got > kHandoffRequestMax ||
        !handoff_parse_request(buf, got, &path, &why)) {
        log_msg("WARN", "service: refused a hand-off request (%s)", why);
        answer = handoff_answer(HandoffAnswer{HandoffOutcome::Error, 0, why});
    } else {
        answer = handoff_answer(handoff_handle(path));
    }
    ov = {};
    ov.hEvent = ev;
    DWORD put = 0;
    r = WriteFile(pipe, answer.data(), static_cast<DWORD>(answer.size()), &put, &ov);
    finish(pipe, &ov, r, kIoTimeoutMs, &put, &err);
}

static DWORD WINAPI server_thread(LPVOID)
{
    // Users may connect and ask; only SYSTEM and the administrators may do more.
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, FALSE};
    ConvertStringSecurityDescriptorToSecurityDescriptorA(
        "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;BU)", SDDL_REVISION_1, &sa.lpSecurityDescriptor,
        nullptr);
    HandleHolder ev(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    // One instance, kept for the thread's life: between two callers the
    // name stays, and a caller that comes meanwhile waits for it.
    HandleHolder pipe;
    while (WaitForSingleObject(g_stop, 0) != WAIT_OBJECT_0) {
        pipe.reset(CreateNamedPipeA(
            TG_HANDOFF_PIPE,
            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
            static_cast<DWORD>(kHandoffAnswerMax), static_cast<DWORD>(kHandoffRequestMax + 1), 0,
            &sa));
        if (pipe.ok())
            break;
        log_msg("WARN", "service: cannot create the hand-off pipe (%lu)", GetLastError());
        WaitForSingleObject(g_stop, 30000);
    }
    while (pipe.ok() && WaitForSingleObject(g_stop, 0) != WAIT_OBJECT_0) {
        OVERLAPPED ov = {};
        ResetEvent(ev.get());
        ov.hEvent = ev.get();
        DWORD n = 0, err = 0;
        // The thread waits here most of its life: the stack that Wine wrote
        // at its start, and what the last inspection used, go back first.
        thread_stack_trim();
        BOOL r = ConnectNamedPipe(pipe.get(), &ov);
        if (finish(pipe.get(), &ov, r, INFINITE, &n, &err))
            serve_one(pipe.get(), ev.get());
        DisconnectNamedPipe(pipe.get());
    }
    LocalFree(sa.lpSecurityDescriptor);
    return 0;
}

void handoff_server_start()
{
    if (g_thread != nullptr)
        return;
    g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_thread = CreateThread(nullptr, 0, server_thread, nullptr, 0, nullptr);
}

void handoff_server_stop()
{
    if (g_thread == nullptr)
        return;
    SetEvent(g_stop);
    WaitForSingleObject(g_thread, INFINITE);
    CloseHandle(g_thread);
    CloseHandle(g_stop);
    g_thread = nullptr;
    g_stop = nullptr;
}

bool handoff_send_raw(const std::string& request, std::string* answer)
{
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 20 && h == INVALID_HANDLE_VALUE; i++) {
        h = CreateFileA(TG_HANDOFF_PIPE, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            break;
        // Busy with another caller: wait for the next instance.
        if (GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeA(TG_HANDOFF_PIPE, 1000))
            return false;
    }
    if (h == INVALID_HANDLE_VALUE)
        return false;
    HandleHolder pipe(h);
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
