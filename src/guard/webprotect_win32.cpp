#include "guard/webprotect_win32.h"

#include "common/clock_win32.h"
#include "common/files_win32.h"
#include "common/handles.h"
#include "common/log_win32.h"
#include "common/paths_win32.h"
#include "common/settings_win32.h"
#include "common/text.h"
#include "guard/feed.h"
#include "guard/firewall_win32.h"
#include "guard/hosts.h"
#include "guard/limits.h"

#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

GuardFeedHooks g_guard_feed;

// Every process of the agent (the service, a tray, a command-line
// uninstall) takes turns with the hosts file: read, cut, replace.
static const char kHostsLock[] = "Global\\Tallowguard_Hosts_Mutex";

enum class HostsRead { Read, TooLarge, Unreadable };

// Whether the folder lists an entry of the path's name: on Windows a link
// is listed whether or not its target is there. Wine lists no link whose
// target is gone; replace_hosts finds it there.
static bool name_listed(const std::wstring& path)
{
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(path.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    FindClose(h);
    return true;
}

// The file the hosts path names in the end: a hosts file that is a link is
// replaced where it points (replacing the link itself would delete its
// target). A missing file is its own path. false (WARN) when the final path
// cannot be had: the file is then left as it is.
static bool hosts_target(const std::wstring& path, std::wstring* out)
{
    HandleHolder h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.ok()) {
        const DWORD err = GetLastError();
        const bool gone = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
        // Its name is there but leads nowhere: a link whose target is gone,
        // which a new file would take the place of.
        if (gone && name_listed(path)) {
            log_msg("WARN", "webprotect: the hosts file is a link to nothing (%lu), left unchanged",
                    err);
            return false;
        }
        if (err == ERROR_FILE_NOT_FOUND) {
            *out = path;
            return true;
        }
        log_msg("WARN", "webprotect: cannot open the hosts file (%lu), left unchanged", err);
        return false;
    }
    if (!file_final_path(h.get(), out)) {
        log_msg("WARN",
                "webprotect: cannot resolve the hosts file's final path (%lu), left "
                "unchanged",
                GetLastError());
        return false;
    }
    return true;
}

// The whole hosts file; a missing one reads as empty.
static HostsRead read_hosts(const std::wstring& path, std::string* out)
{
    out->clear();
    HandleHolder h(CreateFileW(path.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.ok()) {
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND)
            return HostsRead::Read;
        log_msg("WARN", "webprotect: cannot read hosts file (%lu)", err);
        return HostsRead::Unreadable;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h.get(), &size)) {
        log_msg("WARN", "webprotect: cannot read hosts file (%lu)", GetLastError());
        return HostsRead::Unreadable;
    }
    if (size.QuadPart > static_cast<LONGLONG>(TG_HOSTS_MAX_BYTES)) {
        log_msg("WARN", "webprotect: hosts file is larger than 4 MiB (%lld bytes), left unchanged",
                static_cast<long long>(size.QuadPart));
        return HostsRead::TooLarge;
    }
    out->resize(static_cast<size_t>(size.QuadPart));
    size_t got = 0;
    while (got < out->size()) {
        DWORD n = 0;
        if (!ReadFile(h.get(), &(*out)[got], static_cast<DWORD>(out->size() - got), &n, nullptr)) {
            log_msg("WARN", "webprotect: cannot read hosts file (%lu)", GetLastError());
            out->clear();
            return HostsRead::Unreadable;
        }
        if (n == 0)
            break;
        got += n;
    }
    out->resize(got);
    if (!hosts_text_ok(*out)) {
        log_msg("WARN", "webprotect: the hosts file is not ANSI text (UTF-16?), left unchanged");
        out->clear();
        return HostsRead::Unreadable;
    }
    return HostsRead::Read;
}

// Writes `text` beside the hosts file and puts it in the file's place in
// one step: ReplaceFileW keeps the old file's security descriptor and
// attributes. A missing file is first made, empty, where it belongs, never
// moved over its name: a move takes the place of a link whose target is
// gone, which Wine shows to no other call, where making the file fails
// (ERROR_FILE_EXISTS). false (GetLastError set) with the old file untouched.
static bool replace_hosts(const std::wstring& path, const std::string& text)
{
    wchar_t suffix[64];
    swprintf(suffix, 64, L".tallowguard-%lu-%lu.tmp", GetCurrentProcessId(), GetCurrentThreadId());
    std::wstring tmp = path + suffix;
    {
        HandleHolder h(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!h.ok())
            return false;
        DWORD n = 0;
        if (!text.empty() &&
            (!WriteFile(h.get(), text.data(), static_cast<DWORD>(text.size()), &n, nullptr) ||
             n != text.size())) {
            DWORD err = GetLastError();
            h.reset();
            DeleteFileW(tmp.c_str());
            SetLastError(err);
            return false;
        }
        FlushFileBuffers(h.get());
    }
    DWORD err = 0;
    bool made_here = false;
    // A reader holding the file without delete sharing makes the replace
    // fail for a moment: try again briefly.
    for (int attempt = 0; attempt < 25; attempt++) {
        DWORD attrs = GetFileAttributesW(path.c_str());
        bool exists = attrs != INVALID_FILE_ATTRIBUTES;
        if (!exists) {
            HandleHolder made(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!made.ok()) {
                err = GetLastError();
                break;
            }
            made_here = true;
        }
        BOOL ok = ReplaceFileW(path.c_str(), tmp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                               nullptr, nullptr);
        if (ok) {
            // Wine's ReplaceFileW gives the file the new one's attributes
            // (a hidden hosts file comes back visible): put them back.
            const DWORD kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                               FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                               FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
            DWORD now = GetFileAttributesW(path.c_str());
            if (exists && now != INVALID_FILE_ATTRIBUTES && (now & kept) != (attrs & kept))
                SetFileAttributesW(path.c_str(),
                                   (attrs & kept) != 0 ? attrs & kept : FILE_ATTRIBUTE_NORMAL);
            return true;
        }
        err = GetLastError();
        if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION &&
            err != ERROR_UNABLE_TO_REMOVE_REPLACED)
            break;
        Sleep(20);
    }
    DeleteFileW(tmp.c_str());
    if (made_here)
        DeleteFileW(path.c_str());
    SetLastError(err);
    return false;
}

static void warn_not_written(DWORD err)
{
    if (err == ERROR_FILE_EXISTS)
        log_msg("WARN", "webprotect: the hosts file is a link to nothing (%lu), left unchanged",
                err);
    else
        log_msg("WARN", "webprotect: cannot write hosts file (%lu)", err);
}

bool webprotect_enabled()
{
    return config_switch("webprotect");
}

int webprotect_write_section(const std::vector<std::string>& domains)
{
    int taken = 0;
    for (const std::string& d : domains) {
        if (hosts_domain_ok(d))
            taken++;
        else
            log_msg("WARN", "webprotect: feed domain skipped (not a host name): %s",
                    hosts_domain_shown(d).c_str());
    }
    NamedLock lock(kHostsLock);
    std::wstring path;
    std::string old;
    if (system_hosts_path().empty() || !hosts_target(system_hosts_path(), &path) ||
        read_hosts(path, &old) != HostsRead::Read)
        return -1;
    std::string text = hosts_with_section(old, domains);
    if (text != old && !replace_hosts(path, text)) {
        warn_not_written(GetLastError());
        return -1;
    }
    log_msg("INFO", "webprotect: hosts blocklist updated (%d domains)", taken);
    return 0;
}

void webprotect_remove_section()
{
    NamedLock lock(kHostsLock);
    std::wstring path;
    std::string old;
    if (system_hosts_path().empty() || !hosts_target(system_hosts_path(), &path) ||
        read_hosts(path, &old) != HostsRead::Read || !hosts_has_section(old))
        return;
    if (!replace_hosts(path, hosts_cut_section(old))) {
        warn_not_written(GetLastError());
        return;
    }
    log_msg("INFO", "webprotect: hosts section removed");
}

void webprotect_set_enabled(int on)
{
    config_switch_set("webprotect", on, "web protection", "web protection");
    if (!on)
        webprotect_remove_section();
}

int webprotect_feed_sync(const char* server_url)
{
    if (server_url == nullptr || server_url[0] == '\0')
        return 0;
    char* text =
        g_guard_feed.fetch_threat_feed != nullptr ? g_guard_feed.fetch_threat_feed() : nullptr;
    std::vector<std::string> domains, ips;
    bool more = false;
    bool read = text != nullptr && feed_read(text, strlen(text), &domains, &ips, &more);
    if (more)
        log_msg("WARN", "webprotect: the feed holds more than %u domains; the rest are not written",
                static_cast<unsigned>(TG_FEED_MAX_ENTRIES));
    delete[] text;
    if (!read) {
        log_msg("WARN", "webprotect: threat feed fetch failed");
        return -1;
    }
    int count = 0;
    if (webprotect_enabled()) {
        if (webprotect_write_section(domains) == 0)
            count +=
                static_cast<int>(std::count_if(domains.begin(), domains.end(), hosts_domain_ok));
    } else {
        webprotect_remove_section();
    }
    std::vector<std::string> server;
    if (firewall_enabled() && g_guard_feed.server_addresses != nullptr)
        g_guard_feed.server_addresses(&server);
    if (firewall_enabled())
        count += firewall_sync(ips, server);
    else
        firewall_clear_all();
    LocalTime t = clock_now();
    char stamp[32];
    bounded_format(stamp, sizeof(stamp), "%04d-%02d-%02d %02d:%02d", t.year, t.month, t.day, t.hour,
                   t.minute);
    config_set("threat_feed_sync", stamp);
    log_msg("INFO", "webprotect: feed sync done (%d domains, %d ips)",
            static_cast<int>(domains.size()), static_cast<int>(ips.size()));
    return count;
}
