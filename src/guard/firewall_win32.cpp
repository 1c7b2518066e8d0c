/*
 * Windows side of firewall blocking: each address is made canonical, recorded in fw_blocked.txt in
 * the data folder, then given its own netsh rule. The public calls take a FileLock on the list's
 * path and hand over to *_locked helpers, which read and rewrite the whole list each time.
 * firewall_sync builds the wanted set outside the lock, then under it removes stale rules before
 * adding new ones. firewall_take_list merges another data folder's list into this one.
 */
#include "guard/firewall_win32.h"

#include "common/files_win32.h"
#include "common/handles.h"
#include "common/log_win32.h"
#include "common/paths_win32.h"
#include "common/settings_win32.h"
#include "common/text.h"
#include "common/widetext_win32.h"
#include "guard/firewall.h"
#include "guard/limits.h"

#include <algorithm>
#include <cstring>

DWORD netsh_run(const char* args)
{
    // Marks any failure to start or query netsh; callers treat every nonzero code as a failed
    // rule.
    const DWORD failed = 0xFFFFFFFFu;
    // The system folder's own netsh: a SYSTEM service must never run a
    // netsh.exe that the current folder or a PATH entry offers.
    wchar_t sys[MAX_PATH];
    UINT n = GetSystemDirectoryW(sys, MAX_PATH);
    // A result of MAX_PATH or more is the size the path would need, so the buffer holds no usable
    // path.
    if (n == 0 || n >= MAX_PATH)
        return failed;
    std::wstring exe = std::wstring(sys, n) + L"\\netsh.exe";
    char cut[TG_NETSH_ARGS_SIZE];
    bounded_copy(cut, args, sizeof(cut));
    std::wstring wargs;
    if (!ansi_to_wide(cut, &wargs))
        return failed;
    std::wstring cmd = L"\"" + exe + L"\" " + wargs;
    // CreateProcessW may write into its command-line buffer, so it gets a writable, NUL-ended copy
    // rather than cmd's own storage.
    std::vector<wchar_t> line(cmd.begin(), cmd.end());
    line.push_back(L'\0');
    STARTUPINFOW si;
    memset(&si, 0, sizeof(si));
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi;
    memset(&pi, 0, sizeof(pi));
    // Passing the full path as the application name means no search order is used; the working
    // folder is the system folder too.
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, std::wstring(sys, n).c_str(), &si, &pi))
        return failed;
    // Both handles are closed on every return below.
    HandleHolder process(pi.hProcess);
    HandleHolder thread(pi.hThread);
    // After a time-out the code read is STILL_ACTIVE (259), which callers take as a failure since
    // it is nonzero.
    WaitForSingleObject(process.get(), TG_NETSH_WAIT_MS);
    DWORD code = failed;
    if (!GetExitCodeProcess(process.get(), &code))
        return failed;
    return code;
}

// The list of the rules made in the data folder `dir` (this mode's by default).
static std::string list_path(const char* dir = nullptr)
{
    char p[TG_PATH_SIZE];
    path_join(p, sizeof(p), dir != nullptr ? dir : g_app.paths.data_dir, "fw_blocked.txt");
    return p;
}

// The recorded addresses; a missing file is an empty list. false (WARN) when
// the file is there but cannot be read: writing it then would forget rules.
static bool read_list(std::vector<std::string>* out, const std::string& path = list_path())
{
    std::string text;
    out->clear();
    // Only an unreadable file fails; a missing one leaves `text` empty, which parses to an empty
    // list.
    if (file_read_existing(path.c_str(), &text) == FileRead::Unreadable) {
        log_msg("WARN", "firewall: cannot read %s (%lu)", path.c_str(), GetLastError());
        return false;
    }
    *out = fw_list_parse(text.data(), text.size());
    return true;
}

static bool write_list(const std::vector<std::string>& list, const std::string& path = list_path())
{
    if (file_replace_atomic(path.c_str(), fw_list_format(list)))
        return true;
    // The error is taken before log_msg can change it.
    DWORD err = GetLastError();
    log_msg("WARN", "firewall: cannot write %s (%lu)", path.c_str(), err);
    return false;
}

// Feed text as it may stand in a log line: control bytes shown as '?', cut.
static std::string shown(const char* text)
{
    std::string s;
    for (const char* p = text; *p != '\0' && s.size() < 80; p++)
        s += (static_cast<unsigned char>(*p) < 32 || *p == 127) ? '?' : *p;
    return s;
}

static bool canonical(const char* address, std::string* out)
{
    char canon[TG_FW_ADDRESS_SIZE];
    // Null or empty text is refused without a WARN, so blank feed entries are skipped silently.
    if (address == nullptr || address[0] == '\0')
        return false;
    if (!fw_canonical_address(address, canon, sizeof(canon))) {
        log_msg("WARN", "firewall: not an IP address, skipped: %s", shown(address).c_str());
        return false;
    }
    *out = canon;
    return true;
}

static bool listed(const std::vector<std::string>& list, const std::string& a)
{
    return std::find(list.begin(), list.end(), a) != list.end();
}

bool firewall_enabled()
{
    return config_switch("firewall");
}

// One block under the list's lock.
static int block_locked(const std::string& a)
{
    std::vector<std::string> list;
    if (!read_list(&list))
        return -1;
    // An address already listed gets its rule made again but the list is not rewritten.
    bool was_listed = listed(list, a);
    if (!was_listed) {
        // The cap counts stored addresses: with 128 listed, a 129th is refused and no rule is
        // made.
        if (list.size() >= TG_FW_MAX_BLOCKED) {
            log_msg("WARN", "firewall: block list full (%u addresses), %s not blocked",
                    static_cast<unsigned>(TG_FW_MAX_BLOCKED), a.c_str());
            return -1;
        }
        list.push_back(a);
        if (!write_list(list))
            return -1;
    }
    // Deleting first: a rule is never doubled.
    netsh_run(fw_delete_args(a).c_str());
    DWORD rc = netsh_run(fw_add_args(a).c_str());
    if (rc != 0) {
        log_msg("WARN", "firewall: netsh failed for %s (rc=%lu)", a.c_str(), rc);
        // Only an entry added by this call is taken off again; an address that was already listed
        // stays listed after a failed netsh run.
        if (!was_listed && read_list(&list)) {
            list.erase(std::remove(list.begin(), list.end(), a), list.end());
            write_list(list);
        }
        return -1;
    }
    log_msg("INFO", "firewall: blocked %s", a.c_str());
    return 0;
}

int firewall_block(const char* address)
{
    std::string a;
    if (!canonical(address, &a))
        return -1;
    // The lock spans the read, write and netsh runs, so two blocks cannot each read the old list
    // and drop the other's entry.
    FileLock lock(list_path().c_str());
    return block_locked(a);
}

static void unblock_locked(const std::string& a)
{
    netsh_run(fw_delete_args(a).c_str());
    std::vector<std::string> list;
    if (read_list(&list)) {
        list.erase(std::remove(list.begin(), list.end(), a), list.end());
        write_list(list);
    }
    log_msg("INFO", "firewall: unblocked %s", a.c_str());
}

int firewall_unblock(const char* address)
{
    std::string a;
    if (!canonical(address, &a))
        return -1;
    FileLock lock(list_path().c_str());
    unblock_locked(a);
    return 0;
}

static void clear_locked()
{
    std::vector<std::string> list;
    if (!read_list(&list))
        return;
    for (const std::string& a : list)
        netsh_run(fw_delete_args(a).c_str());
    // An empty list is written only when there was something to clear.
    if (!list.empty())
        write_list({});
    log_msg("INFO", "firewall: cleared %d Tallowguard rules", static_cast<int>(list.size()));
}

void firewall_clear_all()
{
    FileLock lock(list_path().c_str());
    clear_locked();
}

void firewall_take_list(const char* from_dir)
{
    const std::string from = list_path(from_dir);
    const std::string to = list_path();
    // The same folder (compared without case) would be locked twice and its list moved onto
    // itself.
    if (ascii_stricmp(from.c_str(), to.c_str()) == 0)
        return;
    // The locks are taken in a fixed order: this mode's list, then the other's.
    FileLock lock_to(to.c_str());
    FileLock lock_from(from.c_str());
    std::vector<std::string> theirs, ours;
    // A missing, empty or unreadable list on either side leaves both files as they are.
    if (!read_list(&theirs, from) || theirs.empty() || !read_list(&ours))
        return;
    for (const std::string& a : theirs)
        if (!listed(ours, a) && ours.size() < TG_FW_MAX_BLOCKED)
            ours.push_back(a);
    // What did not fit stays listed where it was, so that uninstall still
    // finds its rule.
    std::vector<std::string> left;
    for (const std::string& a : theirs)
        if (!listed(ours, a))
            left.push_back(a);
    // Example: ours holds 120 and theirs 20 new addresses; 8 are taken, 12 stay in `from`, and the
    // log says 8 rules carried over.
    if (write_list(ours) && write_list(left, from))
        log_msg("INFO", "firewall: %d rules carried over from %s",
                static_cast<int>(theirs.size() - left.size()), from.c_str());
}

void firewall_set_enabled(int on)
{
    config_switch_set("firewall", on, "firewall", "firewall");
    if (!on)
        firewall_clear_all();
}

int firewall_sync(const std::vector<std::string>& addresses, const std::vector<std::string>& keep)
{
    if (!firewall_enabled()) {
        firewall_clear_all();
        return 0;
    }
    std::vector<std::string> kept;
    // Keep entries that are not canonical addresses are dropped without a log line.
    for (const std::string& k : keep) {
        char canon[TG_FW_ADDRESS_SIZE];
        if (fw_canonical_address(k.c_str(), canon, sizeof(canon)))
            kept.push_back(canon);
    }
    std::vector<std::string> wanted;
    for (const std::string& given : addresses) {
        // The cap counts accepted addresses only; refused, invalid and repeated entries do not use
        // up room.
        if (wanted.size() >= TG_FW_MAX_BLOCKED) {
            log_msg("WARN",
                    "firewall: the feed holds more than %u addresses, the rest are not "
                    "blocked",
                    static_cast<unsigned>(TG_FW_MAX_BLOCKED));
            break;
        }
        std::string a;
        // A NUL inside the feed's text would hide what follows it.
        bool whole = given.find('\0') == std::string::npos;
        if (!whole)
            log_msg("WARN", "firewall: not an IP address, skipped: %s",
                    shown(given.c_str()).c_str());
        if (!whole || !canonical(given.c_str(), &a) || listed(wanted, a))
            continue;
        if (const char* why = fw_block_refusal(a, kept)) {
            log_msg("WARN", "firewall: not blocked (%s): %s", why, a.c_str());
            continue;
        }
        wanted.push_back(a);
    }
    // The wanted set is built before the lock, so feed checking does not hold it.
    FileLock lock(list_path().c_str());
    // Old addresses go first, so that the new ones find room in the list.
    std::vector<std::string> list;
    // An unreadable list leaves every rule as it is and reports none blocked.
    if (!read_list(&list))
        return 0;
    for (const std::string& a : list)
        if (!listed(wanted, a))
            unblock_locked(a);
    int blocked = 0;
    // Read again because each unblock_locked call rewrote the file.
    if (!read_list(&list))
        return 0;
    // Example: list {A, B}, wanted {B, C}: A is unblocked, B is left alone, C is blocked, and 1 is
    // returned.
    for (const std::string& a : wanted)
        if (!listed(list, a) && block_locked(a) == 0)
            blocked++;
    return blocked;
}
