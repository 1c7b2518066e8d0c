// The fleet client's shell: child roles that the end-to-end fleet tests run
// against a real or stand-in server (the transport with short time-outs,
// one fleet call, the shipped protection loop with shrunken periods), and
// the parts that need no server.
#include "shell_test.h"

#include <wincrypt.h>

#include "cloud/cloud_win32.h"
#include "cloud/fleet_win32.h"
#include "cloud/http_win32.h"
#include "common/widetext_win32.h"
#include "detect/sigs_win32.h"
#include "engine/engine_win32.h"
#include "frontdoor/wiring_win32.h"
#include "guard/firewall_win32.h"
#include "guard/rtp_win32.h"
#include "guard/webprotect_win32.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Every log file of the data directory `dir`, oldest first.
std::string fleet_logs(const TempDir& dir)
{
    std::string out;
    WIN32_FIND_DATAA fd;
    std::string logs = dir.file("logs");
    HANDLE h = FindFirstFileA((logs + "\\*.log").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return out;
    std::vector<std::string> names;
    do {
        names.push_back(fd.cFileName);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names)
        out += read_file(logs + "\\" + n);
    return out;
}

// The process as the program prepares it: machine data directory,
// signatures, counters, cloud state.
void prepare_like_the_program()
{
    paths_init(false);
    make_dir_path(g_app.paths.data_dir);
    sigs_startup();
    counters_load();
    cloud_load_state();
}

// "http METHOD URL [BODY|-] [TIMEOUT_MS]": one in-memory request; prints
// "rc=N" then the body.
int http_child(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    if (argc >= 4) {
        int ms = atoi(argv[3]);
        HttpTimeouts t = {ms, ms, ms, ms};
        cloud_http_set_timeouts(&t);
    }
    const char* body = (argc >= 3 && strcmp(argv[2], "-") != 0) ? argv[2] : nullptr;
    char* response = nullptr;
    DWORD t0 = GetTickCount();
    long n = cloud_http_request(argv[0], argv[1], body, body ? strlen(body) : 0, &response);
    printf("rc=%ld ms=%lu null=%d\n", n, GetTickCount() - t0, response == nullptr ? 1 : 0);
    if (response != nullptr)
        fwrite(response, 1, static_cast<size_t>(n), stdout);
    delete[] response;
    fflush(stdout);
    return 0;
}
ChildRole http_role("http", http_child);

// "download URL DEST [TIMEOUT_MS]": prints "rc=N exists=0|1".
int download_child(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    if (argc >= 3) {
        int ms = atoi(argv[2]);
        HttpTimeouts t = {ms, ms, ms, ms};
        cloud_http_set_timeouts(&t);
    }
    int rc = cloud_download_file(argv[0], argv[1]);
    DWORD attr = GetFileAttributesA(argv[1]);
    printf("rc=%d exists=%d\n", rc, attr != INVALID_FILE_ATTRIBUTES ? 1 : 0);
    fflush(stdout);
    return 0;
}
ChildRole download_role("download", download_child);

// "fleet bug-report TEXT DIAG" / "fleet feed" / "fleet feed-sync" /
// "fleet detection THREAT PATH": one fleet call with the data directory's cloud state; prints its
// result.
int fleet_child(int argc, char** argv)
{
    if (argc < 1)
        return 2;
    wiring_install();
    prepare_like_the_program();
    if (strcmp(argv[0], "bug-report") == 0 && argc >= 3) {
        printf("sent=%d\n", cloud_send_bug_report(argv[1], argv[2]));
    } else if (strcmp(argv[0], "feed") == 0) {
        char* feed = cloud_fetch_threat_feed();
        printf("feed=%s\n", feed != nullptr ? feed : "(none)");
        delete[] feed;
    } else if (strcmp(argv[0], "feed-sync") == 0) {
        printf("applied=%d\n", webprotect_feed_sync(g_cloud.server_url));
    } else if (strcmp(argv[0], "detection") == 0 && argc >= 3) {
        cloud_report_detection(argv[1], argv[2], argc >= 4 ? argv[3] : "",
                               argc >= 5 ? argv[4] : "");
        printf("reported\n");
    } else {
        return 2;
    }
    fflush(stdout);
    return 0;
}
ChildRole fleet_role("fleet", fleet_child);

DWORD WINAPI stop_after(LPVOID seconds)
{
    Sleep(static_cast<DWORD>(reinterpret_cast<uintptr_t>(seconds)) * 1000);
    engine_request_stop();
    return 0;
}

// "fleet-loop SECONDS": the shipped service loop (real fleet client, real
// scans and watchers) with one fake minute of 100 ms, so that a heartbeat
// with its remote commands comes every half second. Ends after SECONDS or
// on the service's stop event.
int fleet_loop_child(int argc, char** argv)
{
    if (argc < 1)
        return 2;
    wiring_install();
    prepare_like_the_program();
    EngineConfig c = wiring_engine_config(false);
    c.timings.tick_wait_ms = 100;
    c.timings.startup_sleep_ms = 0;
    c.timings.minute_ms = 100;
    c.timings.reboot_wait_ms = 100;
    engine_setup(c);
    DWORD seconds = static_cast<DWORD>(atoi(argv[0]));
    HANDLE stopper =
        CreateThread(nullptr, 0, stop_after,
                     reinterpret_cast<LPVOID>(static_cast<uintptr_t>(seconds)), 0, nullptr);
    engine_run();
    engine_wait_watchers(10000);
    if (stopper != nullptr)
        CloseHandle(stopper);
    return 0;
}
ChildRole fleet_loop_role("fleet-loop", fleet_loop_child);

// "add-root-cert FILE": trusts the DER certificate FILE machine-wide (the
// LOCAL_MACHINE ROOT store of this prefix), as a test CA for HTTPS.
// Prints "added" or the error.
int add_root_cert_child(int argc, char** argv)
{
    if (argc < 1)
        return 2;
    std::string der = read_file(argv[0]);
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    if (store == nullptr) {
        printf("open failed (%lu)\n", GetLastError());
        return 1;
    }
    BOOL ok = CertAddEncodedCertificateToStore(
        store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
        static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    DWORD err = GetLastError();
    // Wine writes the store out when it is closed.
    CertCloseStore(store, 0);
    printf(ok ? "added\n" : "add failed (%lu)\n", err);
    fflush(stdout);
    return ok ? 0 : 1;
}
ChildRole add_root_cert_role("add-root-cert", add_root_cert_child);

} // namespace

TEST(CloudShell, StandaloneAndUnenrolledCallsSendNothing)
{
    TempDir dir;
    use_data_dir(dir.path);
    CloudState saved = g_cloud;
    // The calls read the state config.ini holds, as the running loop does.
    write_file(dir.file("config.ini"), "server_url=\n");
    EXPECT_EQ(cloud_register(), 1);
    EXPECT_EQ(cloud_heartbeat(), 0);
    EXPECT_EQ(cloud_send_bug_report("x", "y"), 0);
    EXPECT_EQ(cloud_fetch_threat_feed(), nullptr);
    cloud_report_detection("EICAR-Test-File", "C:\\x", "EICAR test string", "");

    // A URL no request could reach quickly: any traffic would show as a
    // failure line in the log.
    write_file(dir.file("config.ini"), "server_url=http://127.0.0.1:9\ninstall_id=id\n");
    EXPECT_EQ(cloud_fetch_threat_feed(), nullptr); // no token
    EXPECT_EQ(cloud_send_bug_report("x", "y"), 0); // no token
    EXPECT_EQ(fleet_logs(dir).find("cloud:"), std::string::npos) << fleet_logs(dir);
    g_cloud = saved;
}

TEST(CloudShell, RefusedPortFailsFastAndLogsOffline)
{
    TempDir dir;
    use_data_dir(dir.path);
    CloudState saved = g_cloud;
    write_file(dir.file("config.ini"), "server_url=http://127.0.0.1:9\n");
    EXPECT_EQ(cloud_register(), 0);
    // Not enrolled with the server set: the heartbeat enrols first.
    EXPECT_EQ(cloud_heartbeat(), 0);
    std::string log = fleet_logs(dir);
    size_t first = log.find("[WARN] cloud: register failed (offline?)\n");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("[WARN] cloud: register failed (offline?)\n", first + 1), std::string::npos)
        << log;
    write_file(dir.file("config.ini"),
               "server_url=http://127.0.0.1:9\ninstall_id=id\ninstall_token=t\n");
    EXPECT_EQ(cloud_heartbeat(), 0);
    log = fleet_logs(dir);
    EXPECT_NE(log.find("[WARN] cloud: heartbeat failed (offline?)\n"), std::string::npos) << log;
    char* r = reinterpret_cast<char*>(1);
    EXPECT_EQ(cloud_http_request("GET", "ftp://x/", nullptr, 0, &r), -1);
    EXPECT_EQ(r, nullptr);
    g_cloud = saved;
}

TEST(CloudShell, DownloadFailureRemovesAnOldFile)
{
    TempDir dir;
    std::string dest = dir.file("old.bin");
    write_file(dest, "previous");
    EXPECT_EQ(cloud_download_file("http://127.0.0.1:9/x", dest.c_str()), -1);
    EXPECT_EQ(GetFileAttributesA(dest.c_str()), INVALID_FILE_ATTRIBUTES);
    // A URL refused before any traffic leaves the file alone.
    write_file(dest, "previous");
    EXPECT_EQ(cloud_download_file("gopher://x/", dest.c_str()), -1);
    EXPECT_EQ(read_file(dest), "previous");
}

TEST(CloudShell, GuardSwitchesStoreAndLog)
{
    TempDir dir;
    use_data_dir(dir.path);
    EXPECT_TRUE(firewall_enabled()); // on by default
    firewall_set_enabled(0);
    webprotect_set_enabled(0);
    advanced_rtp_set(0);
    usb_guard_set(1);
    EXPECT_FALSE(firewall_enabled());
    EXPECT_FALSE(webprotect_enabled());
    EXPECT_FALSE(advanced_rtp_enabled());
    EXPECT_TRUE(usb_guard_enabled());
    std::string cfg = read_file(dir.file("config.ini"));
    EXPECT_NE(cfg.find("firewall=0"), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("advanced_rtp=0"), std::string::npos) << cfg;
    std::string log = fleet_logs(dir);
    for (const char* line :
         {"[INFO] firewall disabled\n", "[INFO] web protection disabled\n",
          "[INFO] advanced real-time protection disabled\n", "[INFO] usb guard enabled\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
}

TEST(CloudShell, Utf8AndAnsiTextConvertExactlyOrNotAtAll)
{
    std::string u;
    ASSERT_TRUE(ansi_to_utf8("C:\\plain", &u));
    EXPECT_EQ(u, "C:\\plain");
    std::string a;
    EXPECT_TRUE(utf8_to_ansi("C:\\plain", &a));
    EXPECT_EQ(a, "C:\\plain");
    // Not valid UTF-8, and a character no single-byte ANSI code page has.
    EXPECT_FALSE(utf8_to_ansi("\xff\xfe", &a));
    if (GetACP() != CP_UTF8) {
        EXPECT_FALSE(utf8_to_ansi("\xe4\xb8\xad", &a)); // CJK in a Western code page
    }
}
