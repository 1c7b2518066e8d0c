#include "shell_test.h"

#include "common/handles.h"
#include "guard/webprotect_win32.h"

#include <string>

namespace {

std::string read_hosts()
{
    HandleHolder h(CreateFileW(webprotect_hosts_path().c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr));
    std::string text;
    char buf[4096];
    DWORD n = 0;
    while (h.ok() && ReadFile(h.get(), buf, sizeof(buf), &n, nullptr) && n > 0)
        text.append(buf, n);
    return text;
}

DWORD WINAPI write_section(LPVOID)
{
    return static_cast<DWORD>(webprotect_write_section({"turns.example"}));
}

} // namespace

// A writer waits while another process of the agent holds the hosts file's
// lock, and writes once it is let go.
TEST(GuardShell, HostsWritersTakeTurns)
{
    TempDir dir;
    use_data_dir(dir.path);
    const std::string before = "127.0.0.1 localhost\r\n";
    const std::string saved = read_hosts();
    write_wide(webprotect_hosts_path(), before);
    HANDLE lock = CreateMutexA(nullptr, TRUE, "Global\\Tallowguard_Hosts_Mutex");
    ASSERT_NE(lock, nullptr);
    HANDLE writer = CreateThread(nullptr, 0, write_section, nullptr, 0, nullptr);
    ASSERT_NE(writer, nullptr);
    // Held: nothing is written however long the writer waits.
    EXPECT_EQ(WaitForSingleObject(writer, 700), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(read_hosts(), before);
    ReleaseMutex(lock);
    EXPECT_EQ(WaitForSingleObject(writer, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD rc = 1;
    GetExitCodeThread(writer, &rc);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(read_hosts(),
              before + "# >>> Tallowguard Web Protection BEGIN\r\n0.0.0.0 turns.example\r\n"
                       "# <<< Tallowguard Web Protection END\r\n");
    CloseHandle(writer);
    CloseHandle(lock);
    write_wide(webprotect_hosts_path(), saved);
}
