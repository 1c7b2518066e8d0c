/* The floor under a scan's time on Wine, built with MinGW by bench/run_scan.sh:
 * lists a tree the way the scan does (FindFirstFileExW, basic information,
 * large fetch) and reads every file with an executable extension once to
 * its end (open, read, close) on one thread per logical processor, while the
 * listing goes on. Nothing is done with the bytes: what is left is the cost
 * of Wine's file system calls, which every scanner pays per file.
 *
 *   read_floor.exe FOLDER EXTS   prints "FILES files BYTES bytes MS ms"
 *
 * EXTS: the extensions to read, '|'-separated ("exe|dll|js"), matched
 * without case.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

static const wchar_t *exts; /* "|exe|dll|...|" */

static wchar_t **paths;
static size_t count, cap, taken;
static int listing = 1;
static SRWLOCK lock = SRWLOCK_INIT;
static CONDITION_VARIABLE more = CONDITION_VARIABLE_INIT;
static LONGLONG total_bytes;

static int executable(const wchar_t *name)
{
    const wchar_t *dot = wcsrchr(name, L'.');
    if (dot == NULL || dot == name || dot[1] == 0 || wcschr(dot, L'|') != NULL)
        return 0;
    size_t n = wcslen(dot + 1);
    for (const wchar_t *p = exts; (p = wcschr(p, L'|')) != NULL && p[1] != 0; p++)
        if (_wcsnicmp(p + 1, dot + 1, n) == 0 && p[1 + n] == L'|')
            return 1;
    return 0;
}

static void add(const wchar_t *path)
{
    size_t n = wcslen(path) + 1;
    wchar_t *copy = malloc(n * sizeof(wchar_t));
    if (copy == NULL)
        return;
    memcpy(copy, path, n * sizeof(wchar_t));
    AcquireSRWLockExclusive(&lock);
    if (count == cap) {
        size_t next = cap ? cap * 2 : 4096;
        wchar_t **grown = realloc(paths, next * sizeof(*paths));
        if (grown == NULL) {
            ReleaseSRWLockExclusive(&lock);
            free(copy);
            return;
        }
        paths = grown;
        cap = next;
    }
    paths[count++] = copy;
    ReleaseSRWLockExclusive(&lock);
    WakeConditionVariable(&more);
}

static void walk(const wchar_t *folder)
{
    wchar_t pattern[32768];
    _snwprintf(pattern, 32767, L"%ls\\*", folder);
    pattern[32767] = 0;
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileExW(pattern, FindExInfoBasic, &fd, FindExSearchNameMatch, NULL,
                                FIND_FIRST_EX_LARGE_FETCH);
    if (f == INVALID_HANDLE_VALUE)
        return;
    do {
        if (wcscmp(fd.cFileName, L".") == 0 || wcscmp(fd.cFileName, L"..") == 0)
            continue;
        wchar_t full[32768];
        _snwprintf(full, 32767, L"%ls\\%ls", folder, fd.cFileName);
        full[32767] = 0;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                walk(full);
        } else if (executable(fd.cFileName)) {
            add(full);
        }
    } while (FindNextFileW(f, &fd));
    FindClose(f);
}

static DWORD WINAPI reader(LPVOID unused)
{
    (void)unused;
    unsigned char *buf = malloc(1 << 20);
    if (buf == NULL)
        return 1;
    for (;;) {
        AcquireSRWLockExclusive(&lock);
        while (taken == count && listing)
            SleepConditionVariableSRW(&more, &lock, INFINITE, 0);
        if (taken == count) {
            ReleaseSRWLockExclusive(&lock);
            break;
        }
        wchar_t *path = paths[taken++];
        ReleaseSRWLockExclusive(&lock);
        HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                               OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
        if (h == INVALID_HANDLE_VALUE)
            continue;
        DWORD n = 0;
        while (ReadFile(h, buf, 1 << 20, &n, NULL) && n > 0)
            InterlockedExchangeAdd64(&total_bytes, n);
        CloseHandle(h);
    }
    free(buf);
    return 0;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: read_floor FOLDER EXTS\n");
        return 2;
    }
    static wchar_t list[4096];
    _snwprintf(list, 4095, L"|%ls|", argv[2]);
    list[4095] = 0;
    exts = list;
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    DWORD threads = si.dwNumberOfProcessors < 16 ? si.dwNumberOfProcessors : 16;
    HANDLE t[16];
    DWORD started = GetTickCount();
    DWORD n = 0;
    for (; n < threads; n++) {
        t[n] = CreateThread(NULL, 0, reader, NULL, 0, NULL);
        if (t[n] == NULL)
            break;
    }
    wchar_t root[32768];
    _snwprintf(root, 32767, L"\\\\?\\%ls", argv[1]);
    root[32767] = 0;
    walk(root);
    AcquireSRWLockExclusive(&lock);
    listing = 0;
    ReleaseSRWLockExclusive(&lock);
    WakeAllConditionVariable(&more);
    WaitForMultipleObjects(n, t, TRUE, INFINITE);
    printf("%lu files %lld bytes %lu ms\n", (unsigned long)count, (long long)total_bytes,
           GetTickCount() - started);
    return 0;
}
