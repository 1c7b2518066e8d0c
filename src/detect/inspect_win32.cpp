#include "detect/inspect_win32.h"

#include "common/handles.h"
#include "common/log_win32.h"
#include "common/text.h"
#include "detect/allowlist_win32.h"
#include "detect/fileio_win32.h"
#include "detect/inspect.h"
#include "detect/sigs.h"
#include "detect/sigs_win32.h"

#include <algorithm>
#include <cstring>

static void take_identity(HANDLE h, FileIdentity* id)
{
    BY_HANDLE_FILE_INFORMATION fi;
    if (!GetFileInformationByHandle(h, &fi))
        return;
    id->volume = fi.dwVolumeSerialNumber;
    id->index_high = fi.nFileIndexHigh;
    id->index_low = fi.nFileIndexLow;
    id->size_high = fi.nFileSizeHigh;
    id->size_low = fi.nFileSizeLow;
    id->written = fi.ftLastWriteTime;
    id->valid = 1;
}

// The inspection of the file open as `h` (read from its start).
static int inspect_open(HANDLE h, const char* path, char* threat, size_t threat_size,
                        FileIdentity* id, InspectDefer* defer);

int inspect_file_defer(const char* path, char* threat, size_t threat_size, FileIdentity* id,
                       InspectDefer* defer)
{
    if (threat != nullptr && threat_size > 0)
        threat[0] = '\0';
    if (id != nullptr)
        *id = FileIdentity{};
    if (defer != nullptr)
        defer->pending = 0;
    // The one open of the file: everything below reads through this handle.
    HandleHolder h(open_disk_file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  FILE_FLAG_SEQUENTIAL_SCAN));
    if (!h.ok())
        return kVerdictCannotOpen;
    return inspect_open(h.get(), path, threat, threat_size, id, defer);
}

int inspect_handle(HANDLE h, const char* path, char* threat, size_t threat_size, FileIdentity* id)
{
    if (threat != nullptr && threat_size > 0)
        threat[0] = '\0';
    if (id != nullptr)
        *id = FileIdentity{};
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN))
        return kVerdictCannotOpen;
    return inspect_open(h, path, threat, threat_size, id, nullptr);
}

// Whether an allow list lets a file with a threat verdict be: by its
// digest, never when it holds the EICAR string (that file is always a
// threat, whatever its digest). A file too large for the signature lookup's
// hash is hashed here, only while some list has entries.
static bool allowed(HANDLE h, const ReadBuffers& b, size_t head_len, uint64_t size, bool* hashed,
                    uint8_t digest[SHA256_DIGEST_SIZE], AllowWhich* which)
{
    if (inspect_has_eicar(b.head, head_len))
        return false;
    if (!*hashed) {
        LARGE_INTEGER zero{};
        if (!allow_any() || !SetFilePointerEx(h, zero, nullptr, FILE_BEGIN))
            return false;
        Sha256Ctx ctx;
        sha256_init(&ctx);
        sha256_feed_rest(h, &ctx, b.block, b.block_size);
        sha256_final(&ctx, digest);
        if (ctx.length != size)
            return false; // a read failed part way: not the digest of this file
        *hashed = true;
    }
    return allow_lookup(digest, which);
}

static int inspect_open(HANDLE h, const char* path, char* threat, size_t threat_size,
                        FileIdentity* id, InspectDefer* defer)
{
    uint64_t size = 0;
    LARGE_INTEGER li{};
    if (GetFileSizeEx(h, &li) && li.QuadPart > 0)
        size = static_cast<uint64_t>(li.QuadPart);

    ReadBuffers b;
    read_buffers_take(&b);
    const size_t head_len = read_full(h, b.head, b.head_size);

    char sig_name[TG_SIG_NAME_SIZE];
    uint32_t sig_line = 0;
    char rule[TG_RULE_SIZE] = "";
    char digest_hex[65] = "";
    const char* found = nullptr;
    int verdict = kVerdictClean;
    bool decided = false;
    uint8_t digest[SHA256_DIGEST_SIZE];
    bool hashed = false;
    if (inspect_needs_hash(b.head, head_len, size)) {
        Sha256Ctx ctx;
        sha256_init(&ctx);
        sha256_update(&ctx, b.head, head_len);
        // A short head means the end of the file (or a read error) came first.
        if (head_len == b.head_size)
            sha256_feed_rest(h, &ctx, b.block, b.block_size);
        sha256_final(&ctx, digest);
        hashed = true;
        if (defer != nullptr && !sigs_ready()) {
            verdict = inspect_verdict(path, b.head, head_len, size, nullptr, threat, threat_size);
            if (verdict == kVerdictClean) {
                memcpy(defer->digest, digest, sizeof(defer->digest));
                defer->pending = 1;
                decided = true;
            }
        }
        if (!decided) {
            sigs_wait_ready();
            if (sig_lookup_digest(digest, sig_name, sizeof(sig_name), &sig_line))
                found = sig_name;
        }
    }
    if (!decided)
        verdict = inspect_verdict_rule(path, b.head, head_len, size, found, sig_line, threat,
                                       threat_size, rule, sizeof(rule));
    AllowWhich which = AllowWhich::Local;
    if (verdict == kVerdictThreat && allowed(h, b, head_len, size, &hashed, digest, &which)) {
        // Said each time, so that a user can tell a file passed because a
        // list allows it from a file nothing fired on.
        sha256_digest_hex(digest, digest_hex);
        log_msg("INFO", "ALLOWED threat=%s file=%s sha256=%s list=%s rule=%s",
                threat != nullptr && threat_size > 0 ? threat : "", path, digest_hex,
                which == AllowWhich::Fleet ? "fleet" : "local", rule);
        verdict = kVerdictClean;
        if (threat != nullptr && threat_size > 0)
            threat[0] = '\0';
    }
    if (hashed)
        sha256_digest_hex(digest, digest_hex);
    // The identity is taken from the handle that was read, and only for a
    // threat: under Wine the volume serial number costs a round trip to the
    // mount manager, several times the rest of a small file's inspection.
    if (verdict == kVerdictThreat && id != nullptr) {
        take_identity(h, id);
        bounded_copy(id->rule, rule, sizeof(id->rule));
        bounded_copy(id->sha256, digest_hex, sizeof(id->sha256));
    }
    read_buffers_give(&b);
    return verdict;
}

int inspect_file_ex(const char* path, char* threat, size_t threat_size, FileIdentity* id)
{
    return inspect_file_defer(path, threat, threat_size, id, nullptr);
}

int inspect_file(const char* path, char* threat, size_t threat_size)
{
    return inspect_file_ex(path, threat, threat_size, nullptr);
}

size_t read_head(const char* path, void* buffer, size_t count)
{
    HandleHolder h(open_disk_file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  FILE_FLAG_SEQUENTIAL_SCAN));
    if (!h.ok())
        return 0;
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(count, 0x7fffffff));
    if (!ReadFile(h.get(), buffer, want, &n, nullptr))
        return 0;
    return n;
}
