#include "guard/procguard_win32.h"

#include "common/log_win32.h"
#include "common/sysapi_win32.h"
#include "common/text.h"
#include "common/widetext_win32.h"
#include "detect/fileio_win32.h"
#include "detect/inspect.h"
#include "detect/inspect_win32.h"
#include "detect/limits_scan.h"
#include "detect/outcome_win32.h"
#include "guard/context_win32.h"
#include "guard/rtp.h"

#include <tlhelp32.h>

#include <cstring>
#include <new>
#include <string>

// How long a stopped process is waited for before its file is moved.
static const DWORD kStopWaitMs = 5000;

struct ProcessGuard {
    const GuardContext* ctx;
    RtpKnown known;
};

static uint64_t filetime_value(const FILETIME& ft)
{
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

bool process_open(DWORD pid, OpenedProcess* p)
{
    p->pid = pid;
    p->created = 0;
    p->path_read = false;
    p->path[0] = '\0';
    p->can_terminate = true;
    p->handle.reset(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE,
                                FALSE, pid));
    if (!p->handle.ok()) {
        p->can_terminate = false;
        p->handle.reset(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        if (!p->handle.ok())
            return false;
    }
    FILETIME created, exited, kernel, user;
    if (GetProcessTimes(p->handle.get(), &created, &exited, &kernel, &user))
        p->created = filetime_value(created);
    wchar_t w[TG_PATH_SIZE];
    DWORD len = TG_PATH_SIZE;
    if (QueryFullProcessImageNameW(p->handle.get(), 0, w, &len) && len > 0 && len < TG_PATH_SIZE)
        p->path_read = wide_path_to_ansi(std::wstring(w, len), p->path, sizeof(p->path));
    if (!p->path_read)
        p->path[0] = '\0';
    return true;
}

bool process_stop(OpenedProcess* p)
{
    if (!p->can_terminate || !TerminateProcess(p->handle.get(), 1)) {
        log_msg("WARN", "rtp: cannot stop process %lu (%lu)", p->pid,
                p->can_terminate ? GetLastError() : static_cast<DWORD>(ERROR_ACCESS_DENIED));
        return false;
    }
    WaitForSingleObject(p->handle.get(), kStopWaitMs);
    return true;
}

// Calls fn(pid) for every process of a fresh snapshot, this one's own
// excepted, until fn returns false or the stop flag is set. False when no
// snapshot could be taken.
template <typename Fn> static bool each_process(const GuardContext* ctx, Fn fn)
{
    HandleHolder snap(sys_toolhelp_snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap.ok())
        return false;
    PROCESSENTRY32W pe;
    pe.dwSize = sizeof(pe);
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = sys_process_first(snap.get(), &pe); more && !guard_stopping(ctx);
         more = sys_process_next(snap.get(), &pe)) {
        if (pe.th32ProcessID == 0 || pe.th32ProcessID == self)
            continue;
        if (!fn(pe.th32ProcessID))
            break;
    }
    return true;
}

// The creation time of process `pid`, 0 when it cannot be read.
static uint64_t creation_of(DWORD pid)
{
    HandleHolder h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    FILETIME created, exited, kernel, user;
    if (!h.ok() || !GetProcessTimes(h.get(), &created, &exited, &kernel, &user))
        return 0;
    return filetime_value(created);
}

static void fill_known(ProcessGuard* g)
{
    g->known.count = 0;
    each_process(g->ctx,
                 [g](DWORD pid) { return rtp_known_add(&g->known, pid, creation_of(pid)); });
}

ProcessGuard* process_guard_create(const GuardContext* ctx)
{
    // Its table is 96 KiB: pages straight from the system.
    void* block = page_block_alloc(sizeof(ProcessGuard));
    if (block == nullptr) {
        log_msg("WARN", "rtp: process guard not started (out of memory)");
        return nullptr;
    }
    ProcessGuard* g = new (block) ProcessGuard;
    g->ctx = ctx;
    fill_known(g);
    return g;
}

void process_guard_destroy(ProcessGuard* g)
{
    if (g != nullptr)
        page_block_free(g);
}

static void stop_one(void* ctx)
{
    process_stop(static_cast<OpenedProcess*>(ctx));
}

// A new process whose image file is a threat: stopped through the handle
// it was inspected through, then its file handled as any detection.
static void stop_threat(OpenedProcess* p, const char* threat, const FileIdentity* id)
{
    Detection d = {};
    d.source = DetectSource::ProcessGuard;
    d.path = p->path;
    d.threat = threat;
    d.id = id;
    d.pid = p->pid;
    d.stop_processes = stop_one;
    d.ctx = p;
    detection_act(d, nullptr, 0);
}

// The process `pid` of this round: passed over when known, else inspected.
// False when the table is full and was filled again instead.
static bool check_process(ProcessGuard* g, DWORD pid, OpenedProcess* p)
{
    bool opened = process_open(pid, p);
    if (rtp_known_check(&g->known, pid, opened ? p->created : 0))
        return true;
    if (!rtp_known_add(&g->known, pid, opened ? p->created : 0)) {
        fill_known(g);
        return false;
    }
    if (!opened || !p->path_read || guard_trusted(p->path))
        return true;
    char threat[TG_THREAT_SIZE];
    FileIdentity id;
    if (inspect_file_ex(p->path, threat, sizeof(threat), &id) == 1)
        stop_threat(p, threat, &id);
    return true;
}

void process_guard_round(ProcessGuard* g)
{
    if (!guard_active(g->ctx))
        return;
    // One record for the round (its path is 1 KB), reopened for each process.
    OpenedProcess* p = new (std::nothrow) OpenedProcess;
    if (p == nullptr)
        return;
    rtp_known_begin_round(&g->known);
    bool whole = true;
    bool listed = each_process(g->ctx, [&](DWORD pid) {
        whole = check_process(g, pid, p);
        p->handle.reset();
        return whole;
    });
    // Processes not met in a whole round have ended: their ids may come
    // back for new processes.
    if (listed && whole && !guard_stopping(g->ctx))
        rtp_known_end_round(&g->known);
    delete p;
}
