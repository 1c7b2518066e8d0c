/* Stands in for netsh.exe in a test prefix (Wine's own netsh does nothing).
 * Appends one line to C:\tgtest-netsh\calls.log: the path of the program
 * that ran and its command line, "<module>|<command line>", in UTF-8. Its
 * exit code is the number in C:\tgtest-netsh\exit.txt, or 0 without it. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

int WINAPI WinMain(HINSTANCE inst, HINSTANCE prev, LPSTR cmd, int show)
{
    wchar_t module[MAX_PATH];
    DWORD n = GetModuleFileNameW(NULL, module, MAX_PATH);
    (void)inst;
    (void)prev;
    (void)cmd;
    (void)show;
    module[n < MAX_PATH ? n : MAX_PATH - 1] = 0;
    CreateDirectoryW(L"C:\\tgtest-netsh", NULL);
    /* One writer at a time: the agent runs netsh from one thread, but two
     * processes of it may overlap. */
    HANDLE mutex = CreateMutexW(NULL, FALSE, L"Global\\tgtest_netsh_recorder");
    if (mutex != NULL)
        WaitForSingleObject(mutex, 10000);
    FILE* f = _wfopen(L"C:\\tgtest-netsh\\calls.log", L"ab");
    if (f != NULL) {
        char line[8192];
        int a = WideCharToMultiByte(CP_UTF8, 0, module, -1, line, 4096, NULL, NULL);
        if (a > 0) {
            line[a - 1] = '|';
            int b = WideCharToMultiByte(CP_UTF8, 0, GetCommandLineW(), -1, line + a,
                                        (int)sizeof(line) - a - 1, NULL, NULL);
            if (b > 0)
                fprintf(f, "%s\n", line);
        }
        fclose(f);
    }
    if (mutex != NULL) {
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    }
    int code = 0;
    FILE* e = _wfopen(L"C:\\tgtest-netsh\\exit.txt", L"rb");
    if (e != NULL) {
        if (fscanf(e, "%d", &code) != 1)
            code = 0;
        fclose(e);
    }
    return code;
}
