#include "detect/allowlist_win32.h"

#include "common/files_win32.h"
#include "common/paths_win32.h"

#include <atomic>

namespace {

// One list and what its file looked like when it was read.
struct Held {
    std::shared_ptr<const AllowList> list; // std::atomic_load / std::atomic_store
    bool seen = false;                     // the file's state below was taken
    std::string path;                      // of this file (the data directory may move)
    bool present = false;
    FILETIME written{};
    unsigned long long size = 0;
};

Held g_local, g_fleet;
SRWLOCK g_reload = SRWLOCK_INIT;              // one reload at a time
std::atomic<unsigned long long> g_checked{0}; // tick of the last look at the files
std::atomic<bool> g_loaded{false};

struct ReloadLock {
    ReloadLock() { AcquireSRWLockExclusive(&g_reload); }
    ~ReloadLock() { ReleaseSRWLockExclusive(&g_reload); }
    ReloadLock(const ReloadLock&) = delete;
    ReloadLock& operator=(const ReloadLock&) = delete;
};

const char* file_name(AllowWhich which)
{
    return which == AllowWhich::Local ? "allow.db" : "allow_fleet.db";
}

Held& held(AllowWhich which)
{
    return which == AllowWhich::Local ? g_local : g_fleet;
}

// Reads the file again when it is not as it was (or `force`). Under g_reload.
void refresh(AllowWhich which, bool force)
{
    Held& h = held(which);
    const std::string path = allow_path(which);
    WIN32_FILE_ATTRIBUTE_DATA fa;
    const bool present = !path.empty() &&
                         GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &fa) &&
                         !(fa.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    const unsigned long long size =
        present ? (static_cast<unsigned long long>(fa.nFileSizeHigh) << 32) | fa.nFileSizeLow : 0;
    if (!force && h.seen && path == h.path && present == h.present &&
        (!present || (CompareFileTime(&fa.ftLastWriteTime, &h.written) == 0 && size == h.size)))
        return;
    std::string text;
    if (present && !file_read_all(path.c_str(), &text)) {
        // Being written this moment, or locked: the list held stays, and
        // the next look tries again.
        h.seen = false;
        return;
    }
    auto list = std::make_shared<const AllowList>(allow_parse(text.data(), text.size()));
    std::atomic_store(&h.list, std::shared_ptr<const AllowList>(list));
    h.seen = true;
    h.path = path;
    h.present = present;
    if (present)
        h.written = fa.ftLastWriteTime;
    h.size = size;
}

// Looks at the files at most once a second (every call the first time).
void refresh_if_due()
{
    const unsigned long long now = GetTickCount64();
    if (!g_loaded.load()) {
        // The first lookup of the process waits for the lists.
        ReloadLock lock;
        if (!g_loaded.load()) {
            refresh(AllowWhich::Local, false);
            refresh(AllowWhich::Fleet, false);
            g_checked.store(now);
            g_loaded.store(true);
        }
        return;
    }
    unsigned long long last = g_checked.load();
    if (now - last < 1000 || !g_checked.compare_exchange_strong(last, now))
        return; // looked at lately, or another thread looks now
    ReloadLock lock;
    refresh(AllowWhich::Local, false);
    refresh(AllowWhich::Fleet, false);
}

bool write_list(AllowWhich which, const AllowList& list)
{
    const std::string path = allow_path(which);
    if (path.empty() || !file_replace_atomic(path.c_str(), allow_format(list)))
        return false;
    ReloadLock lock;
    refresh(which, true);
    return true;
}

} // namespace

std::string allow_path(AllowWhich which)
{
    char p[TG_PATH_SIZE];
    if (path_join(p, sizeof(p), g_app.paths.data_dir, file_name(which)))
        return "";
    return p;
}

long long allow_now()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const unsigned long long t =
        (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // 100 ns steps since 1601 to seconds since 1970.
    return static_cast<long long>(t / 10000000ULL) - 11644473600LL;
}

std::shared_ptr<const AllowList> allow_snapshot(AllowWhich which)
{
    refresh_if_due();
    std::shared_ptr<const AllowList> l = std::atomic_load(&held(which).list);
    return l ? l : std::make_shared<const AllowList>();
}

bool allow_lookup(const uint8_t digest[SHA256_DIGEST_SIZE], AllowWhich* which)
{
    const long long now = allow_now();
    for (AllowWhich w : {AllowWhich::Local, AllowWhich::Fleet}) {
        if (allow_allows(*allow_snapshot(w), digest, now)) {
            if (which != nullptr)
                *which = w;
            return true;
        }
    }
    return false;
}

bool allow_any()
{
    return !allow_snapshot(AllowWhich::Local)->entries.empty() ||
           !allow_snapshot(AllowWhich::Fleet)->entries.empty();
}

void allow_reload()
{
    ReloadLock lock;
    refresh(AllowWhich::Local, true);
    refresh(AllowWhich::Fleet, true);
    g_checked.store(GetTickCount64());
    g_loaded.store(true);
}

// Reads the local list for a change: false when it is there but unreadable
// (writing over it would lose it).
static bool read_local(AllowList* out)
{
    const std::string path = allow_path(AllowWhich::Local);
    std::string text;
    if (path.empty() || file_read_existing(path.c_str(), &text) == FileRead::Unreadable)
        return false;
    *out = allow_parse(text.data(), text.size());
    return true;
}

bool allow_local_put(const uint8_t digest[SHA256_DIGEST_SIZE], long long expires, const char* note,
                     std::string* why)
{
    const std::string path = allow_path(AllowWhich::Local);
    FileLock lock(path.c_str());
    AllowList list;
    if (!read_local(&list)) {
        if (why != nullptr)
            *why = "cannot read " + path;
        return false;
    }
    if (!allow_put(&list, digest, expires, note)) {
        if (why != nullptr)
            *why = allow_is_eicar(digest) ? "the EICAR test file can never be allowed"
                                          : "the allow list is full";
        return false;
    }
    if (!write_list(AllowWhich::Local, list)) {
        if (why != nullptr)
            *why = "cannot write " + path;
        return false;
    }
    return true;
}

int allow_local_remove(const uint8_t digest[SHA256_DIGEST_SIZE])
{
    const std::string path = allow_path(AllowWhich::Local);
    FileLock lock(path.c_str());
    AllowList list;
    if (!read_local(&list))
        return -1;
    if (!allow_remove(&list, digest))
        return 0;
    return write_list(AllowWhich::Local, list) ? 1 : -1;
}

bool allow_fleet_write(const AllowList& list)
{
    const std::string path = allow_path(AllowWhich::Fleet);
    FileLock lock(path.c_str());
    return write_list(AllowWhich::Fleet, list);
}
