// The command-line scans and quarantine actions: --scan-quick, --scan-full,
// --scan <path>, --quarantine-restore <id>, --quarantine-delete <id>.
#include "frontdoor/scan_commands_win32.h"

#include "cloud/cloud_win32.h"
#include "cloud/fleet_win32.h"
#include "common/clock_win32.h"
#include "common/console_win32.h"
#include "common/localtime.h"
#include "common/log_win32.h"
#include "common/paths_win32.h"
#include "common/settings_win32.h"
#include "common/text.h"
#include "common/widetext_win32.h"
#include "detect/exclusions_win32.h"
#include "detect/quarantine_win32.h"
#include "detect/scan_win32.h"
#include "detect/scanlog_win32.h"
#include "install/handoff_win32.h"

#include <string>
#include <vector>

// A scan that may not write the machine data directory (a user's scan in
// service mode) quarantines nothing itself: it collects what it finds and
// hands each path to the service.
struct HandOff {
    bool active;
    DetectSink saved;
};
static SRWLOCK g_found_lock = SRWLOCK_INIT;
static std::vector<std::string> g_found;

// The service reports to the fleet what it quarantines; the scan only
// collects.
static void collect_detection(const char* threat, const char* path, const char* rule,
                              const char* sha256)
{
    AcquireSRWLockExclusive(&g_found_lock);
    g_found.push_back(path);
    ReleaseSRWLockExclusive(&g_found_lock);
    (void)threat;
    (void)rule;
    (void)sha256;
}

static HandOff hand_off_begin(ScanStats* s)
{
    HandOff h{false, g_detect_sink};
    if (g_app.per_user || g_data_dir_writable(g_app.paths.data_dir))
        return h;
    h.active = true;
    s->report_only = 1;
    g_found.clear();
    g_detect_sink.report_detection = collect_detection;
    return h;
}

// The service's answer for each path, printed; exit code 1 when any was
// left unhandled because no service answered.
static int hand_off_end(const HandOff& h)
{
    if (!h.active)
        return 0;
    g_detect_sink = h.saved;
    if (g_found.empty())
        return 0;
    size_t i = 0;
    for (; i < g_found.size(); i++) {
        HandoffAnswer a;
        if (!handoff_send(g_found[i].c_str(), &a))
            break;
        std::string text = handoff_outcome_text(g_found[i].c_str(), a);
        console_write(text.data(), text.size());
    }
    if (i == g_found.size())
        return 0;
    console_print("%lu threat(s) were not quarantined: this account cannot write %s and no "
                  "Tallowguard service answered.\n",
                  static_cast<unsigned long>(g_found.size() - i), g_app.paths.data_dir);
    for (; i < g_found.size(); i++)
        console_print("  not quarantined: %s\n", g_found[i].c_str());
    return 1;
}

// Milliseconds since `start`, rounded to the nearest second.
static long seconds_since(DWORD start)
{
    DWORD ms = GetTickCount() - start; // wraps cleanly across the 49.7-day rollover
    return static_cast<long>((static_cast<unsigned long long>(ms) + 500) / 1000);
}

static void store_last_scan(const char* key)
{
    LocalTime t = clock_now();
    char v[32];
    bounded_format(v, sizeof(v), "%04d-%02d-%02d %02d:%02d", t.year, t.month, t.day, t.hour,
                   t.minute);
    stats_set(key, v);
}

// The fleet report of this run. A PC whose server is set but which is not
// enrolled yet (the server could not be reached at install, or was set
// without a key since) enrols before the first report, as the protection
// loop does at its next heartbeat; tried once a run.
static SRWLOCK g_enrol_lock = SRWLOCK_INIT;
static bool g_enrol_tried;
static void (*g_fleet_report)(const char* threat, const char* path, const char* rule,
                              const char* sha256);

static void report_enrolled(const char* threat, const char* path, const char* rule,
                            const char* sha256)
{
    AcquireSRWLockExclusive(&g_enrol_lock);
    if (!g_enrol_tried) {
        g_enrol_tried = true;
        const CloudState c = cloud_state();
        if (c.server_url[0] != '\0' && (c.install_id[0] == '\0' || c.install_token[0] == '\0'))
            cloud_enrol();
    }
    ReleaseSRWLockExclusive(&g_enrol_lock);
    g_fleet_report(threat, path, rule, sha256);
}

// What every scan command does first: the console, the quarantine's
// leftovers, and the fleet this PC reports its detections to.
static void scan_begin()
{
    console_open();
    quarantine_check();
    cloud_load_state();
    if (g_detect_sink.report_detection != nullptr &&
        g_detect_sink.report_detection != report_enrolled) {
        g_fleet_report = g_detect_sink.report_detection;
        g_detect_sink.report_detection = report_enrolled;
    }
}

// quick or full: both run the same steps around their scan.
static int whole_scan(const char* kind, void (*scan)(ScanStats*), const char* last_key)
{
    scan_begin();
    log_msg("INFO", "%s scan started", kind);
    DWORD start = GetTickCount();
    ScanStats s{};
    HandOff h = hand_off_begin(&s);
    scan(&s);
    scans_log_append(kind, seconds_since(start), s.files, s.threats);
    store_last_scan(last_key);
    counters_save();
    log_msg("INFO", "%s scan done: %ld files, %ld threats, %ld errors", kind, s.files, s.threats,
            s.errors);
    return hand_off_end(h);
}

int cmd_scan_quick()
{
    return whole_scan("quick", quick_scan, "last_quick");
}

int cmd_scan_full()
{
    return whole_scan("full", full_scan, "last_full");
}

int cmd_scan(const char* path)
{
    scan_begin();
    log_msg("INFO", "custom scan: %s", path);
    DWORD start = GetTickCount();
    ScanStats s{};
    s.verbose = 1;
    HandOff h = hand_off_begin(&s);
    DWORD attrs = GetFileAttributesW(verbatim_path(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        log_msg("ERROR", "path not found: %s", path);
    } else {
        exclusions_refresh();
        if (attrs & FILE_ATTRIBUTE_DIRECTORY)
            scan_tree(path, &s, 0);
        else
            scan_file(path, &s, 1);
    }
    scans_log_append("custom", seconds_since(start), s.files, s.threats);
    counters_save();
    log_msg("INFO", "scan done: %ld files, %ld threats, %ld errors", s.files, s.threats, s.errors);
    return hand_off_end(h);
}

int cmd_quarantine_restore(const char* id_text)
{
    console_open();
    return quarantine_restore(id_text);
}

int cmd_quarantine_delete(const char* id_text)
{
    console_open();
    return quarantine_delete(id_text);
}
