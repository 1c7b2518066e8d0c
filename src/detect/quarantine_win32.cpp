#include "detect/quarantine_win32.h"

#include "common/clock_win32.h"
#include "common/console_win32.h"
#include "common/eventlog.h"
#include "common/files_win32.h"
#include "common/handles.h"
#include "common/limits.h"
#include "common/log_win32.h"
#include "common/paths.h"
#include "common/paths_win32.h"
#include "common/settings_win32.h"
#include "common/text.h"
#include "common/widetext_win32.h"
#include "detect/allowlist_win32.h"
#include "detect/fileio_win32.h"
#include "detect/inspect.h"
#include "detect/inspect_win32.h"
#include "detect/quarantine.h"
#include "detect/sha256_win32.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// An INFO line that records what became of one file: made beforehand, so
// that the log writes each in full however many come (it summarises only
// lines of one format, see log_repeat_shape).
static void record_line(const char* fmt, ...) TG_PRINTF(1, 2);
static void record_line(const char* fmt, ...)
{
    char line[TG_LOG_MESSAGE_SIZE];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    if (n < 0)
        line[0] = '\0';
    log_msg("INFO", "%s", line);
}

// ---- opening what is about to be moved --------------------------------------

enum class OpenResult { Ok, Failed, Refused };

static bool same_file(const BY_HANDLE_FILE_INFORMATION& fi, const FileIdentity& id)
{
    return fi.dwVolumeSerialNumber == id.volume && fi.nFileIndexHigh == id.index_high &&
           fi.nFileIndexLow == id.index_low && fi.nFileSizeHigh == id.size_high &&
           fi.nFileSizeLow == id.size_low && CompareFileTime(&fi.ftLastWriteTime, &id.written) == 0;
}

// Opens `path` for moving or deleting without following a final reparse
// point, and checks that it is a plain file and, with an identity, the very
// file that was inspected. Refusals are logged here; Failed leaves the
// Windows error in *err.
// With `held` (a handle the caller opened for DELETE, the hand-off's), that
// file is taken instead of opening `path` again.
static OpenResult open_inspected(const char* path, const FileIdentity* id, HANDLE held,
                                 DWORD access, HandleHolder* out, DWORD* err)
{
    *err = 0;
    if (held != nullptr) {
        HANDLE dup = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), held, GetCurrentProcess(), &dup, 0, FALSE,
                             DUPLICATE_SAME_ACCESS))
            dup = INVALID_HANDLE_VALUE;
        out->reset(dup);
    } else {
        // No delete sharing: nobody else can rename or delete it while we hold it.
        out->reset(open_disk_file(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  FILE_FLAG_OPEN_REPARSE_POINT));
    }
    // Wine refuses attribute writes on a read-only file to every Linux user
    // but root (the file has no write permission), yet clears the attributes
    // and deletes through a handle that can only read them. On Windows the
    // first open succeeds.
    if (!out->ok() && held == nullptr && GetLastError() == ERROR_ACCESS_DENIED &&
        (access & FILE_WRITE_ATTRIBUTES))
        out->reset(open_disk_file(path, (access & ~FILE_WRITE_ATTRIBUTES) | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  FILE_FLAG_OPEN_REPARSE_POINT));
    if (!out->ok()) {
        *err = GetLastError();
        return OpenResult::Failed;
    }
    BY_HANDLE_FILE_INFORMATION fi;
    if (!GetFileInformationByHandle(out->get(), &fi)) {
        *err = GetLastError();
        out->reset();
        return OpenResult::Failed;
    }
    if (fi.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
        log_msg("ERROR", "quarantine: refused, %s is a reparse point or a folder", path);
        out->reset();
        return OpenResult::Refused;
    }
    if (id != nullptr && id->valid && !same_file(fi, *id)) {
        log_msg("ERROR", "quarantine: refused, %s is no longer the file that was inspected", path);
        out->reset();
        return OpenResult::Refused;
    }
    return OpenResult::Ok;
}

// Whether `path` still leads to the open file `h`, right before it is moved
// or deleted: under Wine a rename or delete through a handle goes by the
// path it was opened with, so a link swapped in since would redirect it to
// another file. Refusals are logged here.
static bool still_at_its_path(const char* path, HANDLE h)
{
    HandleHolder now(open_disk_file(path, FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    FILE_FLAG_OPEN_REPARSE_POINT));
    BY_HANDLE_FILE_INFORMATION a, b;
    bool same = now.ok() && GetFileInformationByHandle(h, &a) &&
                GetFileInformationByHandle(now.get(), &b) &&
                a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow &&
                (b.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    // The final paths too, where the system gives them (Wine gives none for
    // a path past MAX_PATH): a folder link swapped in leads elsewhere.
    std::wstring fa, fb;
    if (same) {
        const bool ka = file_final_path(h, &fa), kb = file_final_path(now.get(), &fb);
        same = ka == kb && (!ka || _wcsicmp(fa.c_str(), fb.c_str()) == 0);
    }
    if (!same)
        log_msg("ERROR", "quarantine: refused, %s changed before it could be moved", path);
    return same;
}

// Read-only and system files cannot be deleted, so the attributes are
// cleared first (through the handle: the same file).
static void clear_attributes(HANDLE h)
{
    FILE_BASIC_INFO bi{};
    bi.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(h, FileBasicInfo, &bi, sizeof(bi));
}

static bool delete_by_handle(HANDLE h)
{
    FILE_DISPOSITION_INFO di{};
    di.DeleteFile = TRUE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &di, sizeof(di)) != 0;
}

// Renames the open file to `target` (full path). The NT form "\??\C:\..."
// is what the rename takes on every Windows version.
static bool rename_by_handle(HANDLE h, const char* target, DWORD* err)
{
    std::wstring nt = verbatim_path(target);
    if (nt.empty()) {
        *err = ERROR_NO_UNICODE_TRANSLATION;
        return false;
    }
    nt[1] = L'?'; // "\\?\C:\..." becomes "\??\C:\..."
    const int n = static_cast<int>(nt.size()) + 1;
    size_t bytes = sizeof(FILE_RENAME_INFO) + static_cast<size_t>(n) * sizeof(WCHAR);
    std::vector<unsigned char> buf(bytes, 0);
    FILE_RENAME_INFO* ri = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    ri->ReplaceIfExists = FALSE;
    ri->RootDirectory = nullptr;
    memcpy(ri->FileName, nt.c_str(), static_cast<size_t>(n) * sizeof(WCHAR));
    ri->FileNameLength = static_cast<DWORD>((n - 1) * sizeof(WCHAR));
    if (SetFileInformationByHandle(h, FileRenameInfo, ri, static_cast<DWORD>(bytes)))
        return true;
    *err = GetLastError();
    return false;
}

// The move across volumes: copies the open file's bytes into a new `target`
// and deletes the original through the same handle. Either both happen or
// neither: a copy whose original cannot be removed is deleted again. The
// copy may take a while, and under Wine the delete goes by the path: the
// path is checked once more right before it.
static bool copy_then_delete(HANDLE src, const char* path, const char* target, DWORD* err)
{
    HandleHolder dst(CreateFileW(verbatim_path(target).c_str(), GENERIC_WRITE, 0, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!dst.ok()) {
        *err = GetLastError();
        return false;
    }
    LARGE_INTEGER zero{};
    bool ok = SetFilePointerEx(src, zero, nullptr, FILE_BEGIN) != 0;
    ReadBuffers b;
    read_buffers_take(&b);
    while (ok) {
        DWORD n = 0;
        if (!ReadFile(src, b.head, static_cast<DWORD>(b.head_size), &n, nullptr)) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        DWORD w = 0;
        if (!WriteFile(dst.get(), b.head, n, &w, nullptr) || w != n)
            ok = false;
    }
    read_buffers_give(&b);
    if (ok)
        ok = FlushFileBuffers(dst.get()) != 0;
    if (ok && !still_at_its_path(path, src)) {
        ok = false;
        SetLastError(ERROR_FILE_INVALID);
    }
    if (ok)
        ok = delete_by_handle(src);
    if (!ok)
        *err = GetLastError();
    dst.reset();
    if (!ok)
        DeleteFileW(verbatim_path(target).c_str());
    return ok;
}

// Opens the quarantine folder and keeps it open (without delete sharing,
// so it cannot be renamed or replaced meanwhile). A folder that is a
// reparse point would send quarantined files elsewhere: refused. Wine shows
// a symbolic link's reparse flag only on the path, not on the handle, so
// both are checked.
static bool open_quarantine_dir(HandleHolder* dir)
{
    const char* path = g_app.paths.quarantine_dir;
    dir->reset(CreateFileA(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!dir->ok()) {
        log_msg("ERROR", "quarantine: cannot open the quarantine folder %s (%lu)", path,
                GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION fi;
    DWORD attrs = GetFileAttributesA(path);
    if (!GetFileInformationByHandle(dir->get(), &fi) || attrs == INVALID_FILE_ATTRIBUTES ||
        !(attrs & FILE_ATTRIBUTE_DIRECTORY) || !(fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        ((attrs | fi.dwFileAttributes) & FILE_ATTRIBUTE_REPARSE_POINT)) {
        log_msg("ERROR",
                "quarantine: the quarantine folder %s is a reparse point or no folder; "
                "refusing to use it",
                path);
        dir->reset();
        return false;
    }
    return true;
}

// ---- quarantine.db ------------------------------------------------------------

// Reads quarantine.db: true with its bytes (empty when there is none);
// false when it exists but cannot be read, so that nothing is decided from
// a db that only looks empty.
static bool db_read(std::string* db)
{
    return file_read_existing(g_app.paths.quarantine_db, db) != FileRead::Unreadable;
}

// Caller holds the db lock.
static void db_remove_locked(long id)
{
    std::string db, next;
    if (!file_read_all(g_app.paths.quarantine_db, &db))
        return;
    if (quar_db_remove(db.data(), db.size(), id, &next) &&
        !file_replace_atomic(g_app.paths.quarantine_db, next))
        log_msg("ERROR", "quarantine: could not rewrite %s (%lu)", g_app.paths.quarantine_db,
                GetLastError());
}

void quarantine_db_remove(long id)
{
    FileLock lock(g_app.paths.quarantine_db);
    db_remove_locked(id);
}

// ---- quarantining ----------------------------------------------------------------

static bool find_quar_file(long id, const char* original_path, char* out, size_t size);

static long move_to_quarantine(const char* path, const char* threat, const FileIdentity* id,
                               HANDLE held)
{
    if (!make_dir_path(g_app.paths.quarantine_dir)) {
        log_msg("ERROR", "quarantine: cannot create the quarantine folder %s (%lu)",
                g_app.paths.quarantine_dir, GetLastError());
        return -1;
    }
    HandleHolder dir;
    if (!open_quarantine_dir(&dir))
        return -1;
    HandleHolder file;
    DWORD err = 0;
    OpenResult r =
        open_inspected(path, id, held, DELETE | GENERIC_READ | FILE_WRITE_ATTRIBUTES, &file, &err);
    if (r == OpenResult::Refused)
        return -1;
    if (r == OpenResult::Failed) {
        log_msg("ERROR", "quarantine: cannot open %s (%lu)", path, err);
        return -1;
    }
    clear_attributes(file.get());

    long qid = 0;
    {
        // Id, record and move under one lock shared by every process.
        FileLock lock(g_app.paths.quarantine_db);
        std::string db;
        if (!db_read(&db)) {
            log_msg("ERROR", "quarantine: cannot read %s", g_app.paths.quarantine_db);
            return -1;
        }
        qid = quar_next_id(db.data(), db.size());
        char quar[TG_PATH_SIZE];
        // A .quar file whose record was lost (quarantine.db restored from a
        // backup, edited by hand) keeps its id: the next id with no file is
        // taken, and the orphan stays for the start-up check to report. Each
        // id passed over is a file of the folder, so this ends.
        while (qid < LONG_MAX && find_quar_file(qid, path, quar, sizeof(quar)))
            qid++;
        char record[TG_QUAR_RECORD_SIZE];
        if (!quar_file_name(quar, sizeof(quar), g_app.paths.quarantine_dir, qid, path) ||
            !quar_format_record(record, sizeof(record), qid, clock_now(), path, threat,
                                id != nullptr ? id->rule : nullptr)) {
            log_msg("ERROR", "quarantine: path too long for the quarantine: %s", path);
            return -1;
        }
        // The record goes first: should the process die before the move,
        // the file is still in its place and quarantine_check reports the
        // record; were it the other way round, a file could sit in quarantine
        // with no record and its id be handed out again.
        std::string next = db;
        if (!next.empty() && next.back() != '\n')
            next.push_back('\n');
        next += record;
        if (!file_replace_atomic(g_app.paths.quarantine_db, next)) {
            log_msg("ERROR", "quarantine: cannot write %s (%lu)", g_app.paths.quarantine_db,
                    GetLastError());
            return -1;
        }
        DWORD move_err = 0, copy_err = 0;
        if (!still_at_its_path(path, file.get())) {
            db_remove_locked(qid);
            return -1;
        }
        if (!rename_by_handle(file.get(), quar, &move_err) &&
            !copy_then_delete(file.get(), path, quar, &copy_err)) {
            log_msg("ERROR", "quarantine: cannot move %s (%lu) or copy it (%lu)", path, move_err,
                    copy_err);
            db_remove_locked(qid);
            return -1;
        }
        // Closing the handle ends a copy's delete before the lock goes.
        file.reset();
    }

    log_msg("DETECT", "QUARANTINED id=%ld threat=%s file=%s", qid, threat, path);
    return qid;
}

// The delete policy. Returns 1 deleted, 0 failed, -1 refused (not the
// inspected file: nothing else may be done to it either).
static int delete_inspected(const char* path, const FileIdentity* id, HANDLE held, DWORD* err)
{
    HandleHolder file;
    OpenResult r = open_inspected(path, id, held, DELETE | FILE_WRITE_ATTRIBUTES, &file, err);
    if (r == OpenResult::Refused)
        return -1;
    if (r == OpenResult::Failed)
        return 0;
    clear_attributes(file.get());
    if (!still_at_its_path(path, file.get()))
        return -1;
    if (!delete_by_handle(file.get())) {
        *err = GetLastError();
        return 0;
    }
    return 1;
}

bool quarantine_policy_delete()
{
    char action[64];
    config_get("quar_action", action, sizeof(action));
    return quar_action_is_delete(action);
}

long quarantine_or_delete(const char* path, const char* threat, const FileIdentity* id,
                          bool delete_it, HANDLE held)
{
    if (path == nullptr)
        return -1;
    if (threat == nullptr)
        threat = "";
    if (delete_it) {
        DWORD err = 0;
        int r = delete_inspected(path, id, held, &err);
        if (r < 0)
            return -1;
        if (r > 0) {
            record_line("DELETED threat=%s file=%s (fleet policy: delete)", threat, path);
            return 0;
        }
        log_msg("ERROR", "delete failed, falling back to quarantine: %s", path);
    }
    return move_to_quarantine(path, threat, id, held);
}

long quarantine_file_ex(const char* path, const char* threat, const FileIdentity* id)
{
    return quarantine_or_delete(path, threat, id, quarantine_policy_delete(), nullptr);
}

long quarantine_file(const char* path, const char* threat)
{
    return quarantine_file_ex(path, threat, nullptr);
}

// ---- finding, restoring, deleting --------------------------------------------------

static bool is_plain_file(const char* path)
{
    DWORD a = GetFileAttributesW(verbatim_path(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The .quar file of a record: the name quarantining gives it, or else any
// "<id>_*.quar" in the folder.
static bool find_quar_file(long id, const char* original_path, char* out, size_t size)
{
    if (quar_file_name(out, size, g_app.paths.quarantine_dir, id, original_path) &&
        is_plain_file(out))
        return true;
    char pattern[TG_PATH_SIZE];
    if (!quar_file_pattern(pattern, sizeof(pattern), g_app.paths.quarantine_dir, id))
        return false;
    WIN32_FIND_DATAA fd;
    FindHolder f(FindFirstFileA(pattern, &fd));
    if (!f.ok())
        return false;
    do {
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        if (!path_join(out, size, g_app.paths.quarantine_dir, fd.cFileName))
            return true;
    } while (FindNextFileA(f.get(), &fd));
    return false;
}

static bool find_in(const std::string& db, long id, QuarRecord* rec, char* quar, size_t size)
{
    return quar_find(db.data(), db.size(), id, rec) && find_quar_file(id, rec->path, quar, size);
}

int quarantine_find(long id, char* original_path, char* threat, char* quar_file)
{
    std::string db;
    if (!file_read_all(g_app.paths.quarantine_db, &db))
        return 0;
    QuarRecord rec;
    char quar[TG_PATH_SIZE];
    if (!find_in(db, id, &rec, quar, sizeof(quar)))
        return 0;
    bounded_copy(original_path, rec.path, TG_PATH_SIZE);
    bounded_copy(threat, rec.threat, TG_QUAR_THREAT_MAX_CHARS + 1);
    bounded_copy(quar_file, quar, TG_PATH_SIZE);
    return 1;
}

static long id_of(const char* id_text)
{
    return id_text != nullptr ? quar_line_id(id_text, strlen(id_text)) : 0;
}

// The record `id_text` names and its file, read from quarantine.db while the
// caller holds its lock; false, with *msg said, when there is none.
static bool find_locked(const char* id_text, long* id, QuarRecord* rec, char* quar,
                        size_t quar_size, char* msg, size_t size)
{
    *id = id_of(id_text);
    std::string db;
    file_read_all(g_app.paths.quarantine_db, &db);
    if (find_in(db, *id, rec, quar, quar_size))
        return true;
    bounded_format(msg, size, "No quarantined item with id %ld.", *id);
    return false;
}

// Restores record `id` (found in db as *rec, its file `quar`); the caller
// holds the db lock. `why` ends the log line ("" or " (allowed by ...)").
static int restore_locked(long id, const QuarRecord& rec, const char* quar, const char* why,
                          char* msg, size_t size)
{
    HandleHolder dir;
    if (!open_quarantine_dir(&dir)) {
        bounded_format(msg, size, "Restore failed (%lu).",
                       static_cast<unsigned long>(ERROR_ACCESS_DENIED));
        return 1;
    }
    char parent[TG_PATH_SIZE];
    bounded_copy(parent, rec.path, sizeof(parent));
    char* slash = strrchr(parent, '\\');
    if (slash != nullptr && slash != parent) {
        *slash = '\0';
        make_dir_path(parent);
    }
    // A file that has appeared at the original path since is replaced in
    // the same move, so that a failed move never costs it.
    const std::wstring from = verbatim_path(quar), to = verbatim_path(rec.path);
    if (is_plain_file(rec.path))
        SetFileAttributesW(to.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
        DWORD err = GetLastError();
        bounded_format(msg, size, "Restore failed (%lu).", err);
        return 1;
    }
    db_remove_locked(id);
    record_line("restored quarantine id=%ld to %s%s", id, rec.path, why);
    bounded_format(msg, size, "Restored id %ld -> %s", id, rec.path);
    return 0;
}

int quarantine_restore_ex(const char* id_text, char* msg, size_t size)
{
    FileLock lock(g_app.paths.quarantine_db);
    long id = 0;
    QuarRecord rec;
    char quar[TG_PATH_SIZE];
    if (!find_locked(id_text, &id, &rec, quar, sizeof(quar), msg, size))
        return 1;
    return restore_locked(id, rec, quar, "", msg, size);
}

// The digest of a quarantined file, unless it is the EICAR test file (by
// digest or by the string in its head), which no list may allow.
static bool quar_digest(const char* quar, uint8_t digest[SHA256_DIGEST_SIZE], bool* eicar)
{
    *eicar = false;
    char hex[65];
    if (sha256_file(quar, hex) != 0 || sha256_parse_hex(hex, digest) != 1)
        return false;
    unsigned char head[TG_EICAR_WINDOW_BYTES];
    const size_t n = read_head(quar, head, sizeof(head));
    *eicar = allow_is_eicar(digest) || inspect_has_eicar(head, n);
    return true;
}

int quarantine_restore_allow_ex(const char* id_text, char* msg, size_t size)
{
    FileLock lock(g_app.paths.quarantine_db);
    long id = 0;
    QuarRecord rec;
    char quar[TG_PATH_SIZE];
    if (!find_locked(id_text, &id, &rec, quar, sizeof(quar), msg, size))
        return 1;
    uint8_t digest[SHA256_DIGEST_SIZE];
    bool eicar = false;
    if (!quar_digest(quar, digest, &eicar)) {
        bounded_format(msg, size, "Cannot read quarantined item %ld.", id);
        return 1;
    }
    if (eicar) {
        bounded_format(msg, size, "Item %ld is the EICAR test file, which cannot be allowed.", id);
        return 1;
    }
    char note[64];
    bounded_format(note, sizeof(note), "restored from quarantine id %ld", id);
    std::string why;
    if (!allow_local_put(digest, 0, note, &why)) {
        bounded_format(msg, size, "Not allowed: %s.", why.c_str());
        return 1;
    }
    char hex[65];
    sha256_digest_hex(digest, hex);
    record_line("allow: %s added to the local allow list (%s)", hex, note);
    return restore_locked(id, rec, quar, "", msg, size);
}

int quarantine_restore_fleet_allowed()
{
    FileLock lock(g_app.paths.quarantine_db);
    std::string db;
    file_read_all(g_app.paths.quarantine_db, &db);
    const std::vector<long> ids = quar_ids(db.data(), db.size());
    const std::shared_ptr<const AllowList> fleet = allow_snapshot(AllowWhich::Fleet);
    if (fleet->entries.empty())
        return 0;
    const long long now = allow_now();
    int restored = 0;
    for (long id : ids) {
        QuarRecord rec;
        char quar[TG_PATH_SIZE];
        uint8_t digest[SHA256_DIGEST_SIZE];
        bool eicar = false;
        if (!find_in(db, id, &rec, quar, sizeof(quar)) || !quar_digest(quar, digest, &eicar) ||
            eicar || !allow_allows(*fleet, digest, now))
            continue;
        char msg[TG_PATH_SIZE + 64];
        if (restore_locked(id, rec, quar, " (allowed by the fleet)", msg, sizeof(msg)) == 0)
            restored++;
        else
            log_msg("WARN", "quarantine: id=%ld is allowed by the fleet but was not restored: %s",
                    id, msg);
    }
    return restored;
}

int quarantine_delete_ex(const char* id_text, char* msg, size_t size)
{
    FileLock lock(g_app.paths.quarantine_db);
    long id = 0;
    QuarRecord rec;
    char quar[TG_PATH_SIZE];
    if (!find_locked(id_text, &id, &rec, quar, sizeof(quar), msg, size))
        return 1;
    HandleHolder dir;
    if (!open_quarantine_dir(&dir)) {
        bounded_format(msg, size, "Delete failed (%lu).",
                       static_cast<unsigned long>(ERROR_ACCESS_DENIED));
        return 1;
    }
    const std::wstring wquar = verbatim_path(quar);
    SetFileAttributesW(wquar.c_str(), FILE_ATTRIBUTE_NORMAL);
    // The record goes only with the file: a record without its file could
    // never be acted on again, a file without its record never be found.
    if (!DeleteFileW(wquar.c_str())) {
        DWORD err = GetLastError();
        log_msg("ERROR", "quarantine: could not delete %s (%lu)", quar, err);
        bounded_format(msg, size, "Delete failed (%lu).", err);
        return 1;
    }
    db_remove_locked(id);
    record_line("deleted quarantine id=%ld (%s)", id, rec.threat);
    bounded_format(msg, size, "Deleted quarantined item %ld.", id);
    return 0;
}

int quarantine_restore(const char* id_text)
{
    char msg[TG_PATH_SIZE + 64];
    int rc = quarantine_restore_ex(id_text, msg, sizeof(msg));
    console_print("%s\n", msg);
    return rc;
}

int quarantine_delete(const char* id_text)
{
    char msg[TG_PATH_SIZE + 64];
    int rc = quarantine_delete_ex(id_text, msg, sizeof(msg));
    console_print("%s\n", msg);
    return rc;
}

// ---- start-up check ------------------------------------------------------------------

void quarantine_check()
{
    FileLock lock(g_app.paths.quarantine_db);
    std::string db;
    file_read_all(g_app.paths.quarantine_db, &db);

    const std::vector<long> ids = quar_ids(db.data(), db.size());

    DWORD attrs = GetFileAttributesA(g_app.paths.quarantine_dir);
    bool folder = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
    if (folder && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        log_msg("WARN", "quarantine: the quarantine folder %s is a reparse point",
                g_app.paths.quarantine_dir);
        return;
    }

    for (long id : ids) {
        QuarRecord rec;
        char quar[TG_PATH_SIZE];
        if (!quar_find(db.data(), db.size(), id, &rec))
            continue;
        if (!find_quar_file(id, rec.path, quar, sizeof(quar)) && is_plain_file(rec.path))
            log_msg("WARN",
                    "quarantine: record %ld has no quarantined file and %s is still in "
                    "its place",
                    id, rec.path);
    }

    if (!folder)
        return;
    char pattern[TG_PATH_SIZE];
    if (path_join(pattern, sizeof(pattern), g_app.paths.quarantine_dir, "*.quar"))
        return;
    WIN32_FIND_DATAA fd;
    FindHolder f(FindFirstFileA(pattern, &fd));
    if (!f.ok())
        return;
    do {
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        long id = quar_line_id(fd.cFileName, strlen(fd.cFileName));
        if (!std::binary_search(ids.begin(), ids.end(), id))
            log_msg("WARN", "quarantine: %s\\%s has no record in quarantine.db",
                    g_app.paths.quarantine_dir, fd.cFileName);
    } while (FindNextFileA(f.get(), &fd));
}
