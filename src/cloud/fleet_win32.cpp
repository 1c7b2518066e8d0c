// The fleet calls of the protection loop: enrolment, the heartbeat with its
// policies and remote commands, and the queue the loop drains. What an
// answer asks is decided by fleet_heartbeat_plan; this file sends, reads
// config.ini and carries the steps out.
#include "cloud/fleet_win32.h"

#include "cloud/cloud_win32.h"
#include "cloud/fleet.h"
#include "cloud/http_win32.h"
#include "cloud/manifest.h"
#include "common/build.h"
#include "common/files_win32.h"
#include "common/json.h"
#include "common/log_win32.h"
#include "common/paths_win32.h"
#include "common/settings_win32.h"
#include "common/text.h"
#include "common/widetext_win32.h"
#include "detect/allowlist_win32.h"
#include "detect/quarantine_win32.h"

#include <string>
#include <vector>

// Written and drained on the protection loop's thread only.
static CommandQueue g_commands;
// The commands with ids that ran, read from the data folder at each use.
static CommandLedger g_ledger;
// The id of the command popped last (0: none, or one without an id).
static long long g_popped_id;

// The most one stopping heartbeat may take, answer included.
static const DWORD kFarewellMs = 3000;

static std::string ledger_path()
{
    char p[TG_PATH_SIZE];
    path_join(p, sizeof(p), g_app.paths.data_dir, TG_COMMAND_LEDGER_FILE);
    return p;
}

// Reads the ledger; returns its text as read, to tell whether it changed.
static std::string ledger_load()
{
    std::string text;
    g_ledger = {};
    if (file_read_all(ledger_path().c_str(), &text))
        command_ledger_parse(text.data(), text.size(), &g_ledger);
    return text;
}

static void ledger_save(const std::string& before)
{
    std::string text = command_ledger_format(&g_ledger);
    if (text != before && !file_replace_atomic(ledger_path().c_str(), text))
        log_msg("WARN", "cloud: cannot write %s", ledger_path().c_str());
}

// The computer name as UTF-8 (at most 127 bytes), "unknown" when it
// cannot be read.
static std::string host_name()
{
    wchar_t w[256];
    DWORD n = sizeof(w) / sizeof(w[0]);
    std::string out;
    if (!GetComputerNameW(w, &n) || n == 0 || !wide_to_utf8(std::wstring(w, n), &out))
        return "unknown";
    if (out.size() > TG_HOSTNAME_MAX)
        out.resize(TG_HOSTNAME_MAX); // host names are ASCII in practice
    return out;
}

static std::string utf8(const char* s)
{
    std::string out;
    ansi_to_utf8(s, &out);
    return out;
}

// An answer's UTF-8 text as the ANSI text config.ini holds.
static bool to_local(const std::string& text, std::string* local)
{
    return utf8_to_ansi(text, local);
}

CloudEnrol cloud_enrol()
{
    cloud_load_state();
    if (g_cloud.server_url[0] == '\0')
        return CloudEnrol::Done;
    if (g_cloud.install_id[0] != '\0' && g_cloud.install_token[0] != '\0')
        return CloudEnrol::Done;
    // A value of another form (edited by hand) is not sent: the server
    // would refuse it all the same.
    char secret[TG_ENROL_SECRET_MAX + 2];
    config_get("enrol_secret", secret, sizeof(secret));
    if (secret[0] != '\0' && !fleet_enrol_secret_ok(secret)) {
        log_msg("WARN",
                "cloud: the enrol_secret in config.ini is not of the right form (1 to %u "
                "printable characters, no blanks): not sent",
                static_cast<unsigned>(TG_ENROL_SECRET_MAX));
        secret[0] = '\0';
    }
    // The answer belongs to this server only, whatever is stored meanwhile.
    char registered_with[sizeof(g_cloud.server_url)];
    bounded_copy(registered_with, g_cloud.server_url, sizeof(registered_with));
    std::string body = fleet_register_body(host_name().c_str(), TG_VERSION, secret);
    SecureZeroMemory(secret, sizeof(secret));
    char url[TG_URL_SIZE];
    cloud_make_url("/api/register", url, sizeof(url));
    // A refusal comes as a 4xx answer with {"ok":false,"error":...}: its
    // reason is read and shown. Any other status fails as a transport failure.
    char* response = nullptr;
    unsigned long status = 0;
    long n = cloud_http_exchange("POST", url, body.data(), body.size(), &response, &status);
    bool refusal = status >= 400 && status <= 499;
    if (n <= 0 || (!refusal && (status < 200 || status > 299))) {
        delete[] response;
        if (status != 0 && (status < 200 || status > 299))
            log_msg("WARN", "cloud: HTTP %lu for %s", status, url);
        log_msg("WARN", "cloud: register failed (offline?)");
        return CloudEnrol::Failed;
    }
    RegisterAnswer a;
    bool parsed = fleet_read_register(response, static_cast<size_t>(n), &a);
    delete[] response;
    if (!parsed && refusal) {
        log_msg("WARN", "cloud: HTTP %lu for %s", status, url);
        log_msg("WARN", "cloud: register failed (offline?)");
        return CloudEnrol::Failed;
    }
    if (refusal)
        a.accepted = false;
    if (!parsed) {
        log_msg("WARN", "cloud: register failed: the answer is not a JSON object");
        return CloudEnrol::Failed;
    }
    if (!a.accepted) {
        std::string why;
        utf8_to_ansi(a.error, &why); // an inexact form is good enough for the log
        log_msg("ERROR", "cloud: register rejected: %s", why.c_str());
        return status == 403 ? CloudEnrol::Refused : CloudEnrol::Failed;
    }
    std::string id, token;
    if ((a.has_id && !to_local(a.install_id, &id)) || (a.has_token && !to_local(a.token, &token))) {
        log_msg("WARN", "cloud: register failed: the install id or token has no exact form in "
                        "this system's code page");
        return CloudEnrol::Failed;
    }
    if (!a.has_id)
        id = g_cloud.install_id;
    if (!a.has_token)
        token = g_cloud.install_token;
    if (!cloud_set_enrolment(registered_with, id.c_str(), token.c_str())) {
        log_msg("WARN",
                "cloud: the server URL changed while registering with %s: its answer is not kept",
                registered_with);
        return CloudEnrol::Failed;
    }
    // Command ids are the server's: those of an earlier enrolment mean
    // nothing to this one (and could match new commands).
    g_ledger = {};
    DeleteFileW(verbatim_path(ledger_path().c_str()).c_str());
    log_msg("INFO", "cloud: registered id=%s", g_cloud.install_id);
    return CloudEnrol::Done;
}

int cloud_register()
{
    return cloud_enrol() == CloudEnrol::Done ? 1 : 0;
}

static void switch_guard(FleetGuard g, int on)
{
    void (*set)(int) = nullptr;
    switch (g) {
    case FleetGuard::Firewall:
        set = g_cloud_guards.firewall_set_enabled;
        break;
    case FleetGuard::WebProtect:
        set = g_cloud_guards.webprotect_set_enabled;
        break;
    case FleetGuard::AdvancedRtp:
        set = g_cloud_guards.advanced_rtp_set;
        break;
    case FleetGuard::UsbGuard:
        set = g_cloud_guards.usb_guard_set;
        break;
    }
    if (set != nullptr)
        set(on);
}

// Whether this process has applied a heartbeat's answer: the realtime
// policy is not kept across runs, so until then (and in a one-shot
// --heartbeat) whether realtime protection is on is not known.
static volatile LONG g_policy_applied = 0;

static Reported realtime_reported()
{
    if (InterlockedCompareExchange(&g_policy_applied, 0, 0) == 0)
        return Reported::Unknown;
    return cloud_realtime_allowed() ? Reported::Yes : Reported::No;
}

// Fetches the fleet allow list the heartbeat announced (`announced`, for
// the log), writes allow_fleet.db whole, stores its version, then restores
// what it now allows from quarantine. Any failure keeps the old list and
// version, so the next heartbeat tries again.
static void allow_sync(const std::string& announced)
{
    const std::string url = fleet_allow_list_url(
        g_cloud.server_url, utf8(g_cloud.install_id).c_str(), utf8(g_cloud.install_token).c_str());
    char* response = nullptr;
    long n = cloud_http_request("GET", url.c_str(), nullptr, 0, &response);
    long long version = 0;
    size_t skipped = 0;
    AllowList list;
    const bool read = n >= 0 && fleet_read_allow_list(response, static_cast<size_t>(n), &version,
                                                      &list, &skipped);
    delete[] response;
    if (!read) {
        log_msg("WARN", "cloud: fleet allow list version %s not fetched: the old list is kept",
                announced.c_str());
        return;
    }
    if (!allow_fleet_write(list)) {
        log_msg("WARN", "cloud: cannot write %s: the old fleet allow list is kept",
                allow_path(AllowWhich::Fleet).c_str());
        return;
    }
    const std::string v = std::to_string(version);
    if (!config_set("allow_list_version", v.c_str()))
        log_msg("WARN", "cloud: cannot write allow_list_version to %s", g_app.paths.config_ini);
    log_msg("INFO", "cloud: fleet allow list version %s: %lu entries (%lu skipped)", v.c_str(),
            static_cast<unsigned long>(list.entries.size()), static_cast<unsigned long>(skipped));
    quarantine_restore_fleet_allowed();
}

static void carry_out(const std::vector<FleetAction>& actions)
{
    for (const FleetAction& a : actions) {
        switch (a.op) {
        case FleetOp::Log:
            log_msg(a.level, "%s", a.text.c_str());
            break;
        case FleetOp::SetRealtime:
            cloud_set_realtime_allowed(a.flag);
            break;
        case FleetOp::WriteConfig:
            if (!config_set(a.key.c_str(), a.text.c_str()))
                log_msg("WARN", "cloud: cannot write %s to %s", a.key.c_str(),
                        g_app.paths.config_ini);
            break;
        case FleetOp::SwitchGuard:
            switch_guard(a.guard, a.flag);
            break;
        case FleetOp::FeedSync:
            if (g_cloud_guards.feed_sync != nullptr)
                g_cloud_guards.feed_sync();
            break;
        case FleetOp::AllowSync:
            allow_sync(a.text);
            break;
        }
    }
}

// One heartbeat with the state loaded; `stopping` is a stop reason or null.
// A stopping heartbeat only reports: its answer applies nothing.
static int send_heartbeat(const char* stopping)
{
    char last_quick[64], last_full[64];
    stats_get("last_quick", last_quick, sizeof(last_quick));
    stats_get("last_full", last_full, sizeof(last_full));
    std::string id = utf8(g_cloud.install_id), token = utf8(g_cloud.install_token);
    std::string host = host_name(), quick = utf8(last_quick), full = utf8(last_full);
    const std::string ledger_before = ledger_load();
    const std::vector<FleetAck> acks = command_ledger_pending(&g_ledger);
    HeartbeatFields f = {id.c_str(),
                         token.c_str(),
                         host.c_str(),
                         TG_VERSION,
                         g_cloud.sigs_version,
                         counters_scanned(),
                         counters_detected(),
                         quick.c_str(),
                         full.c_str(),
                         &acks,
                         stopping,
                         realtime_reported(),
                         config_switch("paused") ? Reported::Yes : Reported::No};
    std::string body = fleet_heartbeat_body(f);
    char url[TG_URL_SIZE];
    cloud_make_url("/api/heartbeat", url, sizeof(url));
    char* response = nullptr;
    long n = cloud_http_request("POST", url, body.data(), body.size(), &response);
    if (n <= 0) {
        delete[] response;
        log_msg("WARN", "cloud: heartbeat failed (offline?)");
        return 0;
    }
    JsonDoc doc = json_parse_object(response, static_cast<size_t>(n));
    delete[] response;
    if (!doc.ok) {
        log_msg("WARN", "cloud: heartbeat failed: the answer is not a JSON object");
        return 0;
    }
    if (stopping != nullptr) {
        if (json_ok(doc)) {
            command_ledger_confirm(&g_ledger, acks);
            ledger_save(ledger_before);
        }
        return json_ok(doc) ? 1 : 0;
    }
    std::string config;
    bool have = file_read_all(g_app.paths.config_ini, &config);
    std::vector<FleetAction> actions;
    if (!fleet_heartbeat_plan(doc, have ? config.data() : nullptr, config.size(), to_local,
                              &g_commands, &actions, &g_ledger))
        return 1; // answered, not accepted: nothing applied
    command_ledger_confirm(&g_ledger, acks);
    ledger_save(ledger_before);
    carry_out(actions);
    InterlockedExchange(&g_policy_applied, 1);
    return 1;
}

int cloud_heartbeat()
{
    cloud_load_state();
    // A server set since the last one (--set-server forgets the enrolment):
    // enrol with it first.
    if (g_cloud.server_url[0] != '\0' &&
        (g_cloud.install_id[0] == '\0' || g_cloud.install_token[0] == '\0') && !cloud_register())
        return 0;
    if (g_cloud.server_url[0] == '\0' || g_cloud.install_id[0] == '\0')
        return 0;
    return send_heartbeat(nullptr);
}

int cloud_pop_command(char* dest, size_t size)
{
    return command_queue_pop_id(&g_commands, dest, size, &g_popped_id) ? 1 : 0;
}

void cloud_command_outcome(int ok, const char* text)
{
    if (g_popped_id <= 0)
        return;
    const std::string before = ledger_load();
    command_ledger_record(&g_ledger, g_popped_id, ok != 0, text);
    ledger_save(before);
}

struct FarewellJob {
    std::string reason;
};

static DWORD WINAPI farewell_thread(LPVOID param)
{
    FarewellJob* job = static_cast<FarewellJob*>(param);
    DWORD sent = send_heartbeat(job->reason.c_str()) == 1 ? 1 : 0;
    delete job;
    return sent;
}

int cloud_farewell(const char* reason)
{
    cloud_load_state();
    if (g_cloud.server_url[0] == '\0' || g_cloud.install_id[0] == '\0' || reason == nullptr)
        return 0;
    // The request runs on a thread of its own so that the wait has one
    // bound whatever the transport's own time-outs; one that is still
    // running after it is left to end with the process.
    FarewellJob* job = new FarewellJob{reason};
    HANDLE h = CreateThread(nullptr, 0, farewell_thread, job, 0, nullptr);
    if (h == nullptr) {
        delete job;
        return 0;
    }
    DWORD sent = 0;
    bool ended = WaitForSingleObject(h, kFarewellMs) == WAIT_OBJECT_0;
    if (ended)
        GetExitCodeThread(h, &sent);
    CloseHandle(h);
    if (sent == 1)
        log_msg("INFO", "cloud: told the server: stopping (%s)", reason);
    else
        log_msg("WARN", "cloud: the server did not take the stopping heartbeat (%s)%s", reason,
                ended ? "" : " within 3 s");
    return sent == 1 ? 1 : 0;
}
