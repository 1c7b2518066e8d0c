#include "common/uiinstance_win32.h"

#include "common/handles.h"
#include "common/limits.h"
#include "common/log_win32.h"
#include "common/sysapi_win32.h"
#include "common/widetext_win32.h"

#include <algorithm>
#include <string>
#include <vector>

HWND ui_instance_find(const char* cls)
{
    return FindWindowExA(HWND_MESSAGE, nullptr, cls, nullptr);
}

static bool stop_instance(const char* cls, UINT msg)
{
    HWND w = ui_instance_find(cls);
    if (w == nullptr)
        return true;
    PostMessageA(w, msg, 0, 0);
    for (int i = 0; i < 50 && IsWindow(w); i++)
        Sleep(100);
    return !IsWindow(w);
}

bool tray_stop_running()
{
    return stop_instance(TG_TRAY_CLASS, TG_WM_TRAY_EXIT);
}

bool notifier_stop_running()
{
    return stop_instance(TG_NOTIFY_CLASS, WM_CLOSE);
}

int end_program_processes(const char* program, std::vector<DWORD>* sessions)
{
    std::wstring wanted;
    if (!ansi_to_wide(program, &wanted))
        return 0;
    HandleHolder snap(sys_toolhelp_snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap.ok())
        return 0;
    std::vector<HANDLE> ended;
    PROCESSENTRY32W pe;
    pe.dwSize = sizeof(pe);
    const DWORD self = GetCurrentProcessId();
    const size_t slash = wanted.find_last_of(L"\\/");
    const std::wstring name = slash == std::wstring::npos ? wanted : wanted.substr(slash + 1);
    for (BOOL more = sys_process_first(snap.get(), &pe); more;
         more = sys_process_next(snap.get(), &pe)) {
        if (pe.th32ProcessID == self || _wcsicmp(pe.szExeFile, name.c_str()) != 0)
            continue;
        HANDLE p = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE,
                               FALSE, pe.th32ProcessID);
        if (p == nullptr)
            continue;
        wchar_t image[TG_PATH_SIZE];
        DWORD n = TG_PATH_SIZE;
        if (QueryFullProcessImageNameW(p, 0, image, &n) &&
            _wcsicmp(std::wstring(image, n).c_str(), wanted.c_str()) == 0) {
            DWORD session = 0;
            const bool known = ProcessIdToSessionId(pe.th32ProcessID, &session) != FALSE;
            if (TerminateProcess(p, 1)) {
                log_msg("INFO", "ended process %lu of the program", pe.th32ProcessID);
                ended.push_back(p);
                if (sessions != nullptr && known &&
                    std::find(sessions->begin(), sessions->end(), session) == sessions->end())
                    sessions->push_back(session);
                continue;
            }
        }
        CloseHandle(p);
    }
    for (HANDLE p : ended) {
        WaitForSingleObject(p, 5000);
        CloseHandle(p);
    }
    return static_cast<int>(ended.size());
}
