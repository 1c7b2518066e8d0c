#include "detect/sigs_win32.h"

#include "common/handles.h"
#include "common/log_win32.h"
#include "common/paths.h"
#include "common/paths_win32.h"
#include "common/text.h"
#include "detect/fileio_win32.h"
#include "detect/sigs.h"
#include "detect/sigs_index.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

// Feeds signatures.db block by block into `b`, and its bytes into `sum`
// unless that is null.
static void feed_file(SigBuilder* b, HANDLE h, Sha256Ctx* sum)
{
    ReadBuffers buf;
    read_buffers_take(&buf);
    unsigned char* block = buf.head;
    size_t size = buf.owned != nullptr ? buf.head_size + buf.block_size : buf.head_size;
    for (bool first = true;; first = false) {
        size_t n = read_full(h, block, size);
        if (n == 0)
            break;
        if (sum != nullptr)
            sha256_update(sum, block, n);
        // A UTF-8 byte-order mark (editors save one) is no part of the
        // first line.
        size_t skip = first && n >= 3 && memcmp(block, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
        sig_builder_feed(b, reinterpret_cast<const char*>(block) + skip, n - skip);
        if (n < size)
            break;
    }
    read_buffers_give(&buf);
}

// ---- the compiled index, signatures.idx ------------------------------------------

static void index_path(char* out, size_t size, const char* suffix)
{
    char name[32];
    bounded_format(name, sizeof(name), "signatures.idx%s", suffix);
    path_join(out, size, g_app.paths.data_dir, name);
}

// What the index records of signatures.db, read from its open handle: the
// file the handle reads, even if signatures.db is replaced meanwhile.
static bool source_of(HANDLE h, SigIndexSource* src)
{
    BY_HANDLE_FILE_INFORMATION fi;
    if (!GetFileInformationByHandle(h, &fi))
        return false;
    src->size = (static_cast<uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow;
    src->write_time = (static_cast<uint64_t>(fi.ftLastWriteTime.dwHighDateTime) << 32) |
                      fi.ftLastWriteTime.dwLowDateTime;
    return true;
}

// A read-only view of signatures.idx; the table read in place lets it go.
struct IndexView {
    HANDLE mapping;
    void* view;
};

static void release_view(void* ctx)
{
    IndexView* v = static_cast<IndexView*>(ctx);
    UnmapViewOfFile(v->view);
    CloseHandle(v->mapping);
    delete v;
}

static const char* check_word(SigIndexCheck c)
{
    switch (c) {
    case SigIndexCheck::Ok:
        return "sound";
    case SigIndexCheck::TooShort:
        return "cut short";
    case SigIndexCheck::Foreign:
        return "not an index";
    case SigIndexCheck::BadLayout:
        return "bad layout";
    case SigIndexCheck::BadChecksum:
        return "checksum mismatch";
    case SigIndexCheck::BadContent:
        return "bad content";
    }
    return "refused";
}

// The table of signatures.idx when it was built from the file `src`
// describes and passes every check; null otherwise, with *why set when
// there was an index to refuse. Every process that maps the file shares its
// pages.
static SigSnapshot map_index(const SigIndexSource& src, const char** why)
{
    *why = nullptr;
    char path[TG_PATH_SIZE];
    index_path(path, sizeof(path), "");
    HandleHolder f(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.ok())
        return SigSnapshot();
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(f.get(), &size) ||
        size.QuadPart < static_cast<LONGLONG>(SIG_INDEX_HEADER_SIZE)) {
        *why = "cut short";
        return SigSnapshot();
    }
    if (static_cast<unsigned long long>(size.QuadPart) >
        static_cast<unsigned long long>(SIZE_MAX / 2)) {
        *why = "too large";
        return SigSnapshot();
    }
    HANDLE mapping = CreateFileMappingA(f.get(), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) {
        *why = "cannot be mapped";
        return SigSnapshot();
    }
    void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (view == nullptr) {
        CloseHandle(mapping);
        *why = "cannot be mapped";
        return SigSnapshot();
    }
    const size_t n = static_cast<size_t>(size.QuadPart);
    SigIndexSource claimed;
    SigSnapshot t;
    SigIndexCheck c = SigIndexCheck::Foreign;
    if (!sig_index_source(view, n, &claimed)) {
        *why = "not an index";
    } else if (claimed.size != src.size || claimed.write_time != src.write_time) {
        *why = "built from another signatures.db";
    } else {
        IndexView* v = new (std::nothrow) IndexView{mapping, view};
        if (v != nullptr) {
            c = sig_index_open(view, n, &t, release_view, v);
            if (c == SigIndexCheck::Ok)
                return t;
            delete v;
        }
        *why = check_word(c);
    }
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    return SigSnapshot();
}

struct IndexWriter {
    HANDLE h;
    unsigned char buf[65536];
    size_t used;
};

static bool write_out(HANDLE h, const void* data, size_t len)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    while (len > 0) {
        DWORD chunk = len > (1u << 24) ? (1u << 24) : static_cast<DWORD>(len);
        DWORD done = 0;
        if (!WriteFile(h, p, chunk, &done, nullptr) || done != chunk)
            return false;
        p += chunk;
        len -= chunk;
    }
    return true;
}

static bool emit_piece(void* ctx, const void* data, size_t len)
{
    IndexWriter* w = static_cast<IndexWriter*>(ctx);
    if (w->used + len > sizeof(w->buf)) {
        if (!write_out(w->h, w->buf, w->used))
            return false;
        w->used = 0;
        if (len > sizeof(w->buf))
            return write_out(w->h, data, len);
    }
    memcpy(w->buf + w->used, data, len);
    w->used += len;
    return true;
}

// Writes signatures.idx for `table` through signatures.idx.tmp (written
// whole, flushed, then moved over the old index in one step), so that a
// reader finds the old index, the new one or none, never a part. Another
// process writing it at the same moment holds the temporary file: this one
// then leaves the writing to it. A temporary file left by a power cut is
// written over. Returns whether the index is in place.
static bool write_index(const SigTable* table, const SigIndexSource& src)
{
    char tmp[TG_PATH_SIZE], path[TG_PATH_SIZE];
    index_path(tmp, sizeof(tmp), ".tmp");
    index_path(path, sizeof(path), "");
    IndexWriter* w = new (std::nothrow) IndexWriter;
    if (w == nullptr)
        return false;
    w->h =
        CreateFileA(tmp, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (w->h == INVALID_HANDLE_VALUE) {
        delete w;
        return false;
    }
    w->used = 0;
    bool ok = sig_index_write(table, src, emit_piece, w) && write_out(w->h, w->buf, w->used) &&
              FlushFileBuffers(w->h);
    CloseHandle(w->h);
    delete w;
    if (ok) {
        ok = MoveFileExA(tmp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        if (!ok) {
            // An index still mapped by a process may refuse to be replaced;
            // it can be moved aside, and goes once its last view closes.
            char old[TG_PATH_SIZE];
            index_path(old, sizeof(old), ".old");
            DeleteFileA(old);
            ok = MoveFileExA(path, old, MOVEFILE_REPLACE_EXISTING) &&
                 MoveFileExA(tmp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
            DeleteFileA(old);
        }
    }
    if (!ok) {
        log_msg("WARN", "signatures: cannot write %s (%lu)", path, GetLastError());
        DeleteFileA(tmp);
    }
    return ok;
}

// The built-in entry plus signatures.db, published in one swap: from
// signatures.idx when it matches the file, else parsed from the file, and
// then written to signatures.idx for the next start. At start-up the
// built-in entry is the list already; `reload` replaces whatever it holds.
static void load_whole(bool reload)
{
    HandleHolder h(CreateFileA(g_app.paths.signatures_db, GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    SigIndexSource src;
    const bool have = h.ok() && source_of(h.get(), &src);
    if (!have) {
        if (reload) {
            SigBuilderPtr b(sig_builder_new(0));
            if (b && sig_builder_add_builtin(b.get())) {
                SigSnapshot t = sig_builder_finish(b.get());
                if (t)
                    sigs_publish(t);
            }
        }
        return; // at start-up the built-in entry is in place already
    }
    // An index is taken for signatures.db when its recorded size and write
    // time are the file's (an update or an edit changes both, or at least
    // the time). The SHA-256 it records as well is not checked at start:
    // that would read the whole file, which is what the index saves.
    const char* why = nullptr;
    SigSnapshot t = map_index(src, &why);
    if (t) {
        sigs_publish(t);
        return;
    }
    char path[TG_PATH_SIZE];
    index_path(path, sizeof(path), "");
    if (why != nullptr)
        log_msg("INFO", "signatures: %s not used (%s), rebuilt from %s", path, why,
                g_app.paths.signatures_db);
    const size_t hint = src.size > 0 && src.size < static_cast<unsigned long long>(SIZE_MAX / 2)
                            ? static_cast<size_t>(src.size)
                            : 0;
    SigBuilderPtr b(sig_builder_new(hint));
    if (!b || !sig_builder_add_builtin(b.get()))
        return;
    Sha256Ctx sum;
    sha256_init(&sum);
    feed_file(b.get(), h.get(), &sum);
    sha256_final(&sum, src.sha256);
    t = sig_builder_finish(b.get());
    if (!t)
        return;
    sigs_publish(t);
    // The parsed table lives in this process's heap; the index, once
    // written, is mapped instead, so that its pages are shared with every
    // other process that maps it and the heap copy goes.
    if (write_index(t.get(), src)) {
        SigSnapshot mapped = map_index(src, &why);
        if (mapped && sig_table_count(mapped.get()) == sig_table_count(t.get()))
            sigs_publish(mapped);
    }
}

// Adds signatures.db to the current list (no index: the list may hold more
// than the built-in entry).
static void load()
{
    HandleHolder h(CreateFileA(g_app.paths.signatures_db, GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!h.ok())
        return;
    LARGE_INTEGER size{};
    GetFileSizeEx(h.get(), &size);
    // The hint only reserves memory; a file larger than the address space
    // is read without one.
    size_t hint = size.QuadPart > 0 && static_cast<unsigned long long>(size.QuadPart) <
                                           static_cast<unsigned long long>(SIZE_MAX / 2)
                      ? static_cast<size_t>(size.QuadPart)
                      : 0;
    SigBuilderPtr b(sig_builder_new(hint));
    if (!b || !sig_builder_add_table(b.get(), sigs_snapshot().get()))
        return;
    feed_file(b.get(), h.get(), nullptr);
    SigSnapshot t = sig_builder_finish(b.get());
    if (t)
        sigs_publish(t);
}

void sigs_load()
{
    load();
}

void sigs_reload()
{
    load_whole(true);
}

void sigs_startup()
{
    sigs_add_builtin();
    load_whole(false);
}

// The background load: g_ready is false from its start until the table it
// built is published; the thread's handle is signalled when it ends.
static std::atomic<bool> g_ready{true};
static HandleHolder g_loader;

static DWORD WINAPI load_thread(LPVOID)
{
    load_whole(false);
    g_ready.store(true, std::memory_order_release);
    return 0;
}

void sigs_startup_background()
{
    sigs_add_builtin();
    g_ready.store(false, std::memory_order_relaxed);
    g_loader.reset(CreateThread(nullptr, 0, load_thread, nullptr, 0, nullptr));
    if (!g_loader.ok()) {
        load_whole(false);
        g_ready.store(true, std::memory_order_release);
    }
}

bool sigs_ready()
{
    return g_ready.load(std::memory_order_acquire);
}

void sigs_wait_ready()
{
    if (!sigs_ready())
        WaitForSingleObject(g_loader.get(), INFINITE);
}

void sigs_write_default()
{
    if (file_exists(g_app.paths.signatures_db))
        return;
    // CREATE_NEW: a file written by someone else meanwhile is left alone.
    HandleHolder h(CreateFileA(g_app.paths.signatures_db, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.ok())
        return;
    DWORD n = 0;
    WriteFile(h.get(), SIGS_DEFAULT_TEXT, static_cast<DWORD>(strlen(SIGS_DEFAULT_TEXT)), &n,
              nullptr);
}
