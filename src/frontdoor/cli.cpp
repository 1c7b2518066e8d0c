/*
 * Maps the command line to an action and builds the usage and status texts, with no side effects
 * beyond returning values. cli_select looks only at argv[1] and counts how many operands follow
 * it. cli_enrol_secret checks the words after an action's own operands. cli_per_user decides the
 * data directory from the first argument and the install state. The two text builders append fixed
 * lines to a std::string, and the status builder formats each line through one reused stack
 * buffer.
 */
#include "frontdoor/cli.h"

#include "common/build.h"
#include "common/limits.h"
#include "common/text.h"

#include <cstdio>
#include <cstring>

static bool is(const char* a, const char* opt)
{
    // A null argument never matches, so callers can pass argv[1] unchecked when argc is 1.
    return a != nullptr && ascii_stricmp(a, opt) == 0;
}

CliAction cli_select(int argc, const char* const* argv)
{
    // Only argv[1] chooses the action; later words are counted as operands but not read here.
    const char* a = argc > 1 ? argv[1] : nullptr;
    // op1 means at least one operand follows the option and op2 means two. For example, {"x",
    // "--scan"} has argc 2, so op1 is false and the result is Usage.
    bool op1 = argc > 2;
    bool op2 = argc > 3;
    if (is(a, "--service"))
        return CliAction::Service;
    if (is(a, "--tray"))
        return CliAction::Tray;
    if (is(a, "--notify"))
        return CliAction::Notify;
    if (is(a, "--set-mode") && op1)
        return CliAction::SetMode;
    // No argument at all runs setup, the same as --install.
    if (a == nullptr || is(a, "--install"))
        return CliAction::Setup;
    if (is(a, "--uninstall"))
        return CliAction::Uninstall;
    if (is(a, "--scan-quick"))
        return CliAction::ScanQuick;
    if (is(a, "--scan-full"))
        return CliAction::ScanFull;
    if (is(a, "--scan") && op1)
        return CliAction::Scan;
    if (is(a, "--status"))
        return CliAction::Status;
    if (is(a, "--register"))
        return CliAction::Register;
    if (is(a, "--heartbeat"))
        return CliAction::Heartbeat;
    if (is(a, "--check-update"))
        return CliAction::CheckUpdate;
    if (is(a, "--set-server") && op1)
        return CliAction::SetServer;
    // --apply-update is the only option that needs two operands.
    if (is(a, "--apply-update") && op2)
        return CliAction::ApplyUpdate;
    if (is(a, "--quarantine-list"))
        return CliAction::QuarantineList;
    if (is(a, "--quarantine-restore") && op1)
        return CliAction::QuarantineRestore;
    if (is(a, "--quarantine-delete") && op1)
        return CliAction::QuarantineDelete;
    if (is(a, "--allow") && op1)
        return CliAction::Allow;
    if (is(a, "--allow-list"))
        return CliAction::AllowList;
    if (is(a, "--allow-remove") && op1)
        return CliAction::AllowRemove;
    // Unknown options fall through to here, and so do known ones that are missing an operand.
    return CliAction::Usage;
}

bool cli_per_user(const char* arg1, bool service_registered, bool run_value_present)
{
    // The tests run in order, so --tray selects per-user data even when a service is registered.
    if (is(arg1, "--tray"))
        return true;
    if (is(arg1, "--service") || is(arg1, "--notify"))
        return false;
    if (service_registered)
        return false;
    return run_value_present;
}

bool cli_enrol_secret(int argc, const char* const* argv, int first, std::string* secret)
{
    // The secret is cleared first, so it is also empty when the function returns false.
    secret->clear();
    // Nothing after the action's words is valid. For example, argc 2 with first 2 returns true and
    // an empty secret.
    if (first >= argc)
        return true;
    // Exactly two words must remain. With {"x", "--install", "--enrol-secret", "K"} and first 2, 4
    // - 2 = 2 and the secret becomes "K"; with argc 3 the result is false.
    if (argc - first != 2 || !is(argv[first], "--enrol-secret") || argv[first + 1] == nullptr)
        return false;
    *secret = argv[first + 1];
    return true;
}

namespace {

void add(std::string& out, const char* text)
{
    out += text;
}

// One "%s<rest>" usage line.
void add_cmd(std::string& out, const char* argv0, const char* rest)
{
    out += argv0;
    out += rest;
}

} // namespace

std::string cli_usage_text(const char* argv0, const char* signatures_db)
{
    std::string o;
    // A null argv0 falls back to a fixed program name, so every line still has one.
    const char* a = argv0 ? argv0 : "Tallowguard.exe";
    // TG_VERSION is joined to the neighbouring literals at compile time, so it must expand to a
    // string literal.
    o += "Tallowguard " TG_VERSION " - antivirus protection service\n\n";
    add(o, "Usage (run elevated for install/uninstall/status):\n");
    add_cmd(o, a, "                  install (double-click the Setup exe)\n");
    add_cmd(o, a, " --install        install / repair installation\n");
    add_cmd(o, a, " --install --enrol-secret <key>\n");
    // " --install" is 10 characters plus 8 blanks, which gives the 18.
    o.append(strlen(a) + 18, ' ');
    add(o, "install, enrolling with the server's enrolment key\n");
    add_cmd(o, a, " --tray           run the interactive tray interface\n");
    add_cmd(o, a, " --notify         status notifier: balloon popups for the service mode\n");
    add_cmd(o, a, " --set-mode service|tray\n");
    // The continuation lines up with the descriptions of the other lines,
    // which start 18 columns after the program name.
    o.append(strlen(a) + 18, ' ');
    add(o, "switch an installed copy between modes\n");
    add_cmd(o, a, " --uninstall      stop service and remove program files\n");
    add_cmd(o, a, " --service        service entry point (started by Windows)\n");
    add_cmd(o, a, " --scan-quick     scan system temp + all users' temp/downloads/desktop\n");
    add_cmd(o, a, " --scan-full      scan all fixed drives\n");
    add_cmd(o, a, " --scan <path>    scan a file or folder\n");
    add_cmd(o, a, " --status         show install / service state\n");
    add_cmd(o, a, " --quarantine-list\n");
    add_cmd(o, a, " --quarantine-restore <id>\n");
    add_cmd(o, a, " --quarantine-delete <id>\n");
    add_cmd(o, a, " --allow <path|sha256>\n");
    o.append(strlen(a) + 18, ' ');
    add(o, "never report this file again (not the EICAR test file)\n");
    add_cmd(o, a, " --allow-list     show the local and fleet allow lists\n");
    add_cmd(o, a, " --allow-remove <sha256>\n");
    o.append(strlen(a) + 18, ' ');
    add(o, "remove a file from the local allow list\n");
    add_cmd(o, a, " --register           register this install with the server\n");
    add_cmd(o, a, " --heartbeat          send a monitoring heartbeat now\n");
    add_cmd(o, a, " --check-update       check for engine/signature updates now\n");
    add_cmd(o, a,
            " --set-server <url>   point at an update/monitoring server (empty = standalone)\n");
    add_cmd(o, a, " --set-server <url> --enrol-secret <key>\n");
    // The server commands use a wider column: " --register" is 11 characters plus 11 blanks, 22 in
    // all.
    o.append(strlen(a) + 22, ' ');
    add(o, "set the server and register with its enrolment key now\n");
    add(o, "\nDetection: SHA-256 signature database (");
    // A null database path prints empty parentheses instead of failing.
    add(o, signatures_db ? signatures_db : "");
    add(o, ") plus\n");
    add(o, "heuristics (double extensions, disguised executables, suspicious\n");
    add(o, "API/script keywords). Threats are moved to quarantine automatically.\n");
    add(o, "Verify with the harmless EICAR test file - it must be detected.\n");
    add(o, "\nCloud: with a server URL set, installs auto-update, report heartbeats\n");
    add(o, "and detections, and follow fleet policies. Without a server\n");
    add(o, "URL the AV runs standalone with full protection.\n");
    return o;
}

std::string cli_status_text(const StatusInfo& s)
{
    // Every line below is formatted into this one buffer and appended before the buffer is reused.
    char buf[2048];
    std::string o = "Tallowguard " TG_VERSION "\n";
    bounded_format(buf, sizeof(buf), "  Installed : %s  (%s)\n", s.installed ? "yes" : "no",
                   s.installed_exe ? s.installed_exe : "");
    o += buf;
    // Any mode other than exactly "tray" shows as the service, including null, an empty value and
    // a different case.
    bool tray = s.install_mode != nullptr && strcmp(s.install_mode, "tray") == 0;
    bounded_format(buf, sizeof(buf), "  Mode      : %s\n",
                   tray ? "User interface (system tray)" : "Windows service");
    o += buf;
    // The startup suffix is added only for a registered service; otherwise the suffix is an empty
    // string.
    if (s.service_registered)
        bounded_format(buf, sizeof(buf), "  Service   : %s%s\n",
                       s.service_state ? s.service_state : "unknown",
                       " (automatic start, LocalSystem)");
    else
        bounded_format(buf, sizeof(buf), "  Service   : %s%s\n", "not registered", "");
    o += buf;
    bounded_format(buf, sizeof(buf), "  Signatures: %d loaded (%s)\n", s.signatures,
                   s.signatures_db ? s.signatures_db : "");
    o += buf;
    bounded_format(buf, sizeof(buf), "  Scanned   : %ld files | Detected: %ld threats\n", s.scanned,
                   s.detected);
    o += buf;
    bounded_format(buf, sizeof(buf), "  Last quick scan: %s | Last full scan: %s\n",
                   s.last_quick ? s.last_quick : "never", s.last_full ? s.last_full : "never");
    o += buf;
    // A null or empty URL both count as standalone.
    bool standalone = s.server_url == nullptr || s.server_url[0] == '\0';
    bounded_format(buf, sizeof(buf), "  Server    : %s\n",
                   standalone ? "(standalone)" : s.server_url);
    o += buf;
    // Install ID and realtime policy are shown only when a server is set.
    if (!standalone) {
        bool reg = s.install_id != nullptr && s.install_id[0] != '\0';
        bounded_format(buf, sizeof(buf), "  Install ID: %s\n",
                       reg ? s.install_id : "(not registered)");
        o += buf;
        bounded_format(buf, sizeof(buf), "  Realtime  : %s\n",
                       s.realtime_allowed ? "ON" : "OFF (server policy)");
        o += buf;
    }
    return o;
}
