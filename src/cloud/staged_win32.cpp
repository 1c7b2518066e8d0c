/*
 * Helpers that carry a downloaded program into place. The verified digest is kept in a sibling
 * ".sha256" file. copy_verified copies while hashing, with writers shut out, and compares against
 * that digest. move_with_retries moves a file over a target that may be briefly held,
 * launch_detached starts a process outside this console, and delete_file counts a missing file as
 * deleted. Paths come in as ANSI text and go to Win32 as verbatim wide paths.
 */
#include "cloud/staged_win32.h"

#include "cloud/update.h"
#include "common/files_win32.h"
#include "common/handles.h"
#include "common/limits.h"
#include "common/text.h"
#include "common/widetext_win32.h"
#include "detect/fileio_win32.h"
#include "detect/sha256.h"

#include <cstring>
#include <string>
#include <vector>

bool staged_digest_path(const char* staged_exe, char* out, size_t size)
{
    const char* dot = strrchr(staged_exe, '.');
    const char* slash = strrchr(staged_exe, '\\');
    // Only a dot after the last backslash marks an extension. "C:\d\Tallowguard.new.exe" gives
    // "C:\d\Tallowguard.new.sha256", while "C:\a.b\x" gives "C:\a.b\x.sha256".
    size_t stem = (dot != nullptr && (slash == nullptr || dot > slash))
                      ? static_cast<size_t>(dot - staged_exe)
                      : strlen(staged_exe);
    return !bounded_format(out, size, "%.*s.sha256", static_cast<int>(stem), staged_exe);
}

bool staged_digest_write(const char* staged_exe, const char* digest)
{
    char path[TG_PATH_SIZE];
    if (!staged_digest_path(staged_exe, path, sizeof path))
        return false;
    return file_replace_atomic(path, std::string(digest) + "\n");
}

bool staged_digest_read(const char* staged_exe, char digest[65])
{
    digest[0] = '\0';
    char path[TG_PATH_SIZE];
    std::string text;
    if (!staged_digest_path(staged_exe, path, sizeof path) || !file_read_all(path, &text))
        return false;
    // Exactly 64 characters and one LF: a CRLF ending or any extra text is refused.
    if (text.size() != 65 || text[64] != '\n')
        return false;
    text.resize(64);
    // Only lower-case digests pass, matching what staged_digest_write is given.
    if (!digest_text_valid(text.c_str()))
        return false;
    // The resize left a NUL at index 64, so this copies the 64 digits and the terminator.
    memcpy(digest, text.c_str(), 65);
    return true;
}

bool delete_file(const char* path)
{
    if (DeleteFileW(verbatim_path(path).c_str()))
        return true;
    DWORD e = GetLastError();
    // A missing file or directory counts as success; any other error is a failure.
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

CopyVerified copy_verified(const char* src, const char* dest, const char* digest, DWORD* err)
{
    *err = 0;
    // Read sharing only: no writer can change the bytes while they are
    // hashed and copied.
    HandleHolder in(open_disk_file(src, GENERIC_READ, FILE_SHARE_READ, FILE_FLAG_SEQUENTIAL_SCAN));
    if (!in.ok()) {
        *err = GetLastError();
        return CopyVerified::Unreadable;
    }
    // Opened with no sharing, and any existing file is truncated.
    HandleHolder out(CreateFileW(verbatim_path(dest).c_str(), GENERIC_WRITE, 0, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.ok()) {
        *err = GetLastError();
        return CopyVerified::Failed;
    }
    std::vector<unsigned char> block(65536);
    Sha256Ctx ctx;
    sha256_init(&ctx);
    bool ok = true;
    for (;;) {
        DWORD got = 0;
        // The bytes hashed are exactly the bytes written, block by block.
        if (!ReadFile(in.get(), block.data(), static_cast<DWORD>(block.size()), &got, nullptr)) {
            *err = GetLastError();
            ok = false;
            break;
        }
        // A read of zero bytes marks the end of the file.
        if (got == 0)
            break;
        sha256_update(&ctx, block.data(), got);
        DWORD put = 0;
        if (!WriteFile(out.get(), block.data(), got, &put, nullptr) || put != got) {
            *err = GetLastError();
            ok = false;
            break;
        }
    }
    if (ok && !FlushFileBuffers(out.get())) {
        *err = GetLastError();
        ok = false;
    }
    // The handle is closed first: the file was opened unshared, and deleting it while open would
    // fail.
    out.reset();
    if (!ok) {
        delete_file(dest);
        return CopyVerified::Failed;
    }
    uint8_t d[SHA256_DIGEST_SIZE];
    sha256_final(&ctx, d);
    char hex[65];
    sha256_digest_hex(d, hex);
    // Exact string comparison, so `digest` must be in the same form sha256_digest_hex writes.
    if (strcmp(hex, digest) != 0) {
        delete_file(dest);
        return CopyVerified::Mismatch;
    }
    return CopyVerified::Copied;
}

bool move_with_retries(const char* from, const char* to, int attempts, DWORD gap_ms, DWORD* err)
{
    const std::wstring f = verbatim_path(from), t = verbatim_path(to);
    *err = 0;
    // Sleep comes only between attempts, so n attempts wait (n - 1) * gap_ms in all; with attempts
    // <= 0 the result is false with *err 0.
    for (int i = 0; i < attempts; i++) {
        if (i > 0)
            Sleep(gap_ms);
        if (MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        *err = GetLastError();
        if (*err == ERROR_FILE_NOT_FOUND || *err == ERROR_PATH_NOT_FOUND)
            return false; // nothing to wait for
    }
    return false;
}

bool launch_detached(const char* cmdline, DWORD flags, HandleHolder* process)
{
    std::wstring wcmd;
    // A failed conversion is reported through GetLastError like a CreateProcessW failure.
    if (!ansi_to_wide(cmdline, &wcmd)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // The command line is passed as a writable buffer, which CreateProcessW requires.
    if (!CreateProcessW(nullptr, &wcmd[0], nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | flags, nullptr, nullptr, &si,
                        &pi))
        return false;
    // The thread handle is never needed, and the process handle is either handed over or closed,
    // so neither stays open here.
    CloseHandle(pi.hThread);
    if (process != nullptr)
        process->reset(pi.hProcess);
    else
        CloseHandle(pi.hProcess);
    return true;
}
