/*
 * Watches the Documents folder tree with overlapped ReadDirectoryChangesW reads, counts
 * modification and rename records in an RtpWindow, and on a burst picks and stops a suspect
 * process. The guard thread calls ransomware_watch_open once, waits on ransomware_watch_event
 * within the time ransomware_watch_retry_in gives, calls ransomware_watch_serve after each wake,
 * and calls ransomware_watch_close at the end. A read that cannot be issued is tried again after
 * watch_retry_ms, not at once. ransomware_burst snapshots the processes, lets rtp_pick_suspect
 * choose one and hands it to detection_act.
 */
#include "guard/ransomware_win32.h"

#include "common/handles.h"
#include "common/limits.h"
#include "common/log_win32.h"
#include "common/settings_win32.h"
#include "common/sysapi_win32.h"
#include "common/text.h"
#include "common/widetext_win32.h"
#include "detect/fileio_win32.h"
#include "detect/inspect_win32.h"
#include "detect/limits_scan.h"
#include "detect/outcome_win32.h"
#include "guard/context_win32.h"
#include "guard/procguard_win32.h"
#include "guard/rtp.h"

#include <shlobj.h>
#include <tlhelp32.h>

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <vector>

// Change records of one read (FILE_NOTIFY_INFORMATION, DWORD-aligned).
static const DWORD kNotifyBufferBytes = 65536;
// FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE.
static const DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE;

// One watch holds the directory handle and the manual-reset event of its single pending read, and
// the buffer that read fills. reading means a read is pending, and retrying means a new one is due
// at retry_at. The window outlives each read, so changes are counted across batches.
struct RansomwareWatch {
    const GuardContext* ctx;
    char folder[TG_PATH_SIZE];
    HandleHolder dir;
    HandleHolder done; // the overlapped read's event
    OVERLAPPED ov;
    BYTE* buf; // kNotifyBufferBytes, VirtualAlloc'd
    bool reading;
    bool retrying;
    DWORD retry_at;
    RtpWindow window;
};

static void issue_read(RansomwareWatch* w)
{
    // The OVERLAPPED is zeroed and pointed at the event for each read; the event is manual-reset,
    // so it is reset here or the last completion would still look signaled.
    w->ov = OVERLAPPED{};
    w->ov.hEvent = w->done.get();
    ResetEvent(w->ov.hEvent);
    // TRUE watches subfolders too; when the call fails no read is pending, so a retry is scheduled
    // watch_retry_ms ahead and ransomware_watch_serve issues it when due.
    w->reading = ReadDirectoryChangesW(w->dir.get(), w->buf, kNotifyBufferBytes, TRUE,
                                       kNotifyFilter, nullptr, &w->ov, nullptr) != 0;
    if (!w->reading) {
        w->retrying = true;
        w->retry_at = guard_ticks(w->ctx) + w->ctx->timings.watch_retry_ms;
    }
}

RansomwareWatch* ransomware_watch_open(const GuardContext* ctx, const wchar_t* documents)
{
    std::wstring folder;
    if (documents != nullptr) {
        folder = documents;
    } else {
        wchar_t w[MAX_PATH];
        if (SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, 0, w) != S_OK || w[0] == L'\0')
            return nullptr; // no Documents folder: no heuristic
        folder = w;
    }
    // Value-initialized with (), so buf starts null and reading, retrying and the window count
    // start at zero; buf stays null when the directory or the event could not be opened, which
    // leads to the WARN return.
    std::unique_ptr<RansomwareWatch> rw(new (std::nothrow) RansomwareWatch());
    if (rw == nullptr)
        return nullptr;
    rw->ctx = ctx;
    // The folder's name for the log (inexact characters shown as such).
    std::string shown;
    wide_to_ansi(folder, &shown);
    bounded_copy(rw->folder, shown.c_str(), sizeof(rw->folder));
    // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a directory, and FILE_FLAG_OVERLAPPED makes
    // reads complete through the event instead of blocking the guard thread.
    rw->dir.reset(CreateFileW(verbatim_wide(folder).c_str(), FILE_LIST_DIRECTORY,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                              nullptr));
    rw->done.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (rw->dir.ok() && rw->done.ok())
        rw->buf = static_cast<BYTE*>(
            VirtualAlloc(nullptr, kNotifyBufferBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (rw->buf == nullptr) {
        log_msg("WARN", "rtp: cannot watch %s", shown.c_str());
        return nullptr;
    }
    // The first read starts the recording of changes: issued before the
    // line that says the folder is watched.
    issue_read(rw.get());
    log_msg("INFO", "rtp: ransomware heuristic watching %s", rw->folder);
    return rw.release();
}

void ransomware_watch_close(RansomwareWatch* w)
{
    if (w == nullptr)
        return;
    if (w->reading) {
        // The read must be over before its buffer goes away.
        DWORD got = 0;
        // CancelIoEx asks the pending read to end, and GetOverlappedResult with TRUE then blocks
        // until it has, so the system no longer writes into buf when VirtualFree releases it.
        CancelIoEx(w->dir.get(), &w->ov);
        GetOverlappedResult(w->dir.get(), &w->ov, &got, TRUE);
    }
    if (w->buf != nullptr)
        VirtualFree(w->buf, 0, MEM_RELEASE);
    delete w;
}

HANDLE ransomware_watch_event(RansomwareWatch* w)
{
    // Null while a retry is pending, so the guard thread never waits on the event of a read that
    // was not issued.
    return w != nullptr && w->reading ? w->done.get() : nullptr;
}

DWORD ransomware_watch_retry_in(RansomwareWatch* w, DWORD now)
{
    if (w == nullptr || !w->retrying)
        return INFINITE;
    // The difference is read as signed so a wrapped tick count still works: retry_at 100 with now
    // 0xFFFFFFF0 gives 116 ms, and a due time already past gives 0.
    LONG left = static_cast<LONG>(w->retry_at - now);
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

static bool counted_action(DWORD action)
{
    // Added and removed files are not counted; a rename yields an old-name and a new-name record,
    // so it adds two changes to the window.
    return action == FILE_ACTION_MODIFIED || action == FILE_ACTION_RENAMED_OLD_NAME ||
           action == FILE_ACTION_RENAMED_NEW_NAME;
}

// The records of one read, each counted in the window while the heuristic
// is active; a burst is handled where it is reached, and the window then
// starts again empty.
static void count_records(RansomwareWatch* w, const BYTE* buf, DWORD len)
{
    if (!guard_active(w->ctx))
        return;
    char v[16];
    // The setting is read for every batch, so a change of sensitivity takes effect at the next
    // completed read.
    config_get("rw_sensitivity", v, sizeof(v));
    const int threshold = rtp_burst_threshold(rtp_sensitivity_level(v));
    if (threshold == 0)
        return;
    // head is the fixed part of a record before its name; a record is used only when that part and
    // FileNameLength bytes of name lie within len.
    const DWORD head = offsetof(FILE_NOTIFY_INFORMATION, FileName);
    DWORD off = 0;
    // off <= len keeps len - off from wrapping, and guard_stopping lets a stop interrupt a long
    // batch.
    while (off <= len && len - off >= head && !guard_stopping(w->ctx)) {
        const FILE_NOTIFY_INFORMATION* fi =
            reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buf + off);
        if (fi->FileNameLength > len - off - head)
            break; // a record that runs past the data: the rest is not trusted
        if (counted_action(fi->Action)) {
            int count = rtp_window_add(&w->window, guard_ticks(w->ctx));
            if (count >= threshold) {
                ransomware_burst(count);
                rtp_window_clear(&w->window);
            }
        }
        DWORD next = fi->NextEntryOffset;
        // NextEntryOffset 0 marks the last record; an offset beyond the data ends the walk instead
        // of reading past the copy.
        if (next == 0 || next > len - off)
            break;
        off += next;
    }
}

void ransomware_watch_serve(RansomwareWatch* w)
{
    if (w == nullptr)
        return;
    if (w->retrying) {
        if (ransomware_watch_retry_in(w, guard_ticks(w->ctx)) == 0) {
            w->retrying = false;
            issue_read(w);
        }
        return;
    }
    if (!w->reading || WaitForSingleObject(w->done.get(), 0) != WAIT_OBJECT_0)
        return;
    w->reading = false;
    DWORD got = 0;
    BOOL ok = GetOverlappedResult(w->dir.get(), &w->ov, &got, FALSE);
    DWORD err = ok ? 0 : GetLastError();
    // ERROR_NOTIFY_ENUM_DIR means the system's change buffer overflowed, so a new read is issued
    // at once with no records to count; any other error schedules a retry instead.
    if (!ok && err != ERROR_NOTIFY_ENUM_DIR) {
        w->retrying = true;
        w->retry_at = guard_ticks(w->ctx) + w->ctx->timings.watch_retry_ms;
        return;
    }
    // The records are copied out before the next read reuses the buffer:
    // they are few, and changes during a burst's handling must be recorded.
    std::vector<BYTE> records;
    // ok is false on overflow, so records stays empty then; got is also checked against the buffer
    // size before copying.
    if (ok && got > 0 && got <= kNotifyBufferBytes)
        records.assign(w->buf, w->buf + got);
    issue_read(w);
    if (records.empty())
        return; // records lost (overflow): nothing to count them by
    count_records(w, records.data(), static_cast<DWORD>(records.size()));
}

// ---- the burst -------------------------------------------------------------------------

static uint64_t now_filetime()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // The halves form one 64-bit count of 100-ns units, the unit of the creation times
    // rtp_pick_suspect subtracts from it.
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Every opened process of the suspect's program.
struct StopAll {
    std::vector<std::unique_ptr<OpenedProcess>>* procs;
    const char* path;
};

static void stop_all(void* ctx)
{
    const StopAll* s = static_cast<const StopAll*>(ctx);
    // Every process whose image path equals the suspect's, ignoring case, is stopped, so several
    // running copies of one program all end; processes whose path was not read never match.
    for (auto& p : *s->procs)
        if (p->path_read && ascii_stricmp(p->path, s->path) == 0)
            process_stop(p.get());
}

static void no_suspect()
{
    detection_alert_user(
        "Tallowguard - suspicious activity",
        "A burst of file changes was seen in Documents but no suspicious program could be "
        "identified. Your files may be at risk — consider a full scan.");
}

void ransomware_burst(int burst)
{
    // Every process opened once: the suspect and every process of its
    // program are stopped through the handles they were chosen by.
    std::vector<std::unique_ptr<OpenedProcess>> procs;
    HandleHolder snap(sys_toolhelp_snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap.ok()) {
        no_suspect();
        return;
    }
    PROCESSENTRY32W pe;
    pe.dwSize = sizeof(pe);
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = sys_process_first(snap.get(), &pe); more;
         more = sys_process_next(snap.get(), &pe)) {
        // Process id 0 and this process are never candidates; a process that cannot be opened is
        // left out, so it can be neither the suspect nor stopped.
        if (pe.th32ProcessID == 0 || pe.th32ProcessID == self)
            continue;
        std::unique_ptr<OpenedProcess> p(new (std::nothrow) OpenedProcess);
        if (p != nullptr && process_open(pe.th32ProcessID, p.get()))
            procs.push_back(std::move(p));
    }
    // cands is parallel to procs, so the index rtp_pick_suspect returns selects the process
    // directly.
    std::vector<RtpCandidate> cands(procs.size());
    for (size_t i = 0; i < procs.size(); i++) {
        cands[i].created = procs[i]->created;
        cands[i].path_read = procs[i]->path_read;
        cands[i].trusted = procs[i]->path_read && guard_trusted(procs[i]->path);
    }
    int s = rtp_pick_suspect(cands.data(), static_cast<int>(cands.size()), now_filetime());
    if (s < 0) {
        no_suspect();
        return;
    }
    char path[TG_PATH_SIZE];
    bounded_copy(path, procs[static_cast<size_t>(s)]->path, sizeof(path));
    log_msg("DETECT", "RTP ransomware heuristic: burst=%d suspect=%s", burst, path);
    char threat[TG_THREAT_SIZE];
    // Any verdict other than 1 still leads to a detection, under the generic name.
    if (inspect_file(path, threat, sizeof(threat)) != 1)
        bounded_copy(threat, "Ransomware.Behavior", sizeof(threat));
    StopAll stop = {&procs, path};
    Detection d = {};
    d.source = DetectSource::Ransomware;
    d.path = path;
    d.threat = threat;
    d.stop_processes = stop_all;
    d.ctx = &stop;
    // stop points at procs and path in this frame, which stay alive for the whole call.
    detection_act(d, nullptr, 0);
}
