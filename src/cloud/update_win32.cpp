/*
 * Runs one update check. It reloads the stored cloud state, fetches and parses
 * /updates/manifest.json, gathers the facts (clock, stored signature version, key, refused
 * version, signature check), and lets update_plan decide. The signature step downloads, hashes and
 * moves signatures.db into place, then reloads it. The program step downloads the engine, checks
 * its hash and version resource, writes the staged digest, copies this program as a ".upd.exe"
 * stub and launches it with --apply-update. cloud_check_update returns 1 once the updater is
 * launched, -1 on a failure or refusal, and 0 otherwise.
 */
#include "cloud/update_win32.h"

#include "cloud/cloud_win32.h"
#include "cloud/http_win32.h"
#include "cloud/manifest.h"
#include "cloud/signature_win32.h"
#include "cloud/staged_win32.h"
#include "cloud/update.h"
#include "cloud/updater_win32.h"
#include "common/build.h"
#include "common/handles.h"
#include "common/limits.h"
#include "common/log_win32.h"
#include "common/paths.h"
#include "common/paths_win32.h"
#include "common/settings_win32.h"
#include "common/text.h"
#include "common/widetext_win32.h"
#include "detect/sha256_win32.h"
#include "detect/sigs.h"
#include "detect/sigs_win32.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef TG_UPDATE_PUBKEY
// A build may supply a key; otherwise the fallback is empty, which update_key_parse reads as no
// key.
#define TG_UPDATE_PUBKEY ""
#endif

// Set once through InterlockedExchange, so the unchecked-updates warning is logged once per
// process, even across threads.
static volatile LONG g_unchecked_logged = 0;

// The configured update_pubkey wins; the build-time key is used only when the config has none.
void update_key_text(char* out, size_t size)
{
    config_get("update_pubkey", out, size);
    if (out[0] == '\0')
        bounded_copy(out, TG_UPDATE_PUBKEY, size);
}

static long long utc_now()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    // 100 ns units since 1601-01-01.
    return static_cast<long long>(u.QuadPart / 10000000ULL) - 11644473600LL;
}

// The facts the plan needs; verifies the signature when there is a key.
static UpdateFacts gather_facts(const Manifest& m, const char* refused_version)
{
    // signature_verified stays false unless a Valid key and a decodable signature lead to a check.
    UpdateFacts f = {UpdateKey::None,      false,      utc_now(),
                     g_cloud.sigs_version, TG_VERSION, refused_version};
    char text[160];
    update_key_text(text, sizeof text);
    unsigned char key[64];
    f.key = update_key_parse(text, key);
    unsigned char rs[64];
    if (f.key == UpdateKey::Valid && hex_decode(m.signature, rs, sizeof rs)) {
        unsigned char digest[32];
        manifest_signed_digest(m, digest);
        int r = ecdsa_p256_verify(key, digest, rs);
        // CNG refusing the key turns a Valid key into Bad, so the plan becomes BadKey and nothing
        // is acted on.
        if (r < 0)
            f.key = UpdateKey::Bad;
        f.signature_verified = r == 1;
    }
    return f;
}

static bool data_file(const char* name, char* out, size_t size)
{
    return !path_join(out, size, g_app.paths.data_dir, name);
}

// False when the signatures offered could not be had (logged).
static bool update_signatures(const Manifest& m)
{
    // The download goes to signatures.new and is hashed before the live signatures.db is replaced.
    char url[768], dest[TG_PATH_SIZE];
    cloud_make_url(m.sigs_url, url, sizeof url);
    if (!data_file("signatures.new", dest, sizeof dest))
        return false;
    log_msg("INFO", "cloud: downloading signatures v%ld", m.sigs_version);
    if (cloud_download_file(url, dest) != 0) {
        log_msg("WARN", "cloud: signatures download failed");
        return false;
    }
    char hex[65];
    if (sha256_file(dest, hex) != 0 || strcmp(hex, m.sigs_sha256) != 0) {
        log_msg("ERROR", "cloud: signatures hash mismatch — discarded");
        delete_file(dest);
        return false;
    }
    if (!MoveFileExW(verbatim_path(dest).c_str(), verbatim_path(g_app.paths.signatures_db).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        log_msg("ERROR", "cloud: could not replace signatures.db");
        delete_file(dest);
        return false;
    }
    // The list is reloaded first; the new version is then recorded in memory and in config, where
    // later checks compare against it.
    sigs_reload();
    g_cloud.sigs_version = m.sigs_version;
    char v[32];
    bounded_format(v, sizeof(v), "%ld", m.sigs_version);
    config_set("sigs_version", v);
    log_msg("INFO", "cloud: signatures updated to v%ld (%d loaded)", m.sigs_version, sig_count());
    return true;
}

static bool own_file(char* out, size_t size)
{
    wchar_t w[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, w, MAX_PATH);
    // A length of MAX_PATH means the name was cut, so it is refused.
    return n > 0 && n < MAX_PATH && wide_path_to_ansi(std::wstring(w, n), out, size);
}

// A download no updater will install: it and its digest go.
static void discard_staged(const char* staged)
{
    // Also removes the ".sha256" file written beside the download.
    char digest[TG_PATH_SIZE];
    delete_file(staged);
    if (staged_digest_path(staged, digest, sizeof digest))
        delete_file(digest);
}

// Downloads, verifies and stages the program; 1 when the updater runs.
// The version resource of a program file ("1.4.5.0"), or false (out "").
static bool program_file_version(const char* path, char* out, size_t size)
{
    out[0] = '\0';
    const std::wstring w = verbatim_path(path);
    DWORD ignored = 0;
    const DWORD n = GetFileVersionInfoSizeW(w.c_str(), &ignored);
    if (n == 0)
        return false;
    std::vector<unsigned char> block(n);
    VS_FIXEDFILEINFO* fi = nullptr;
    UINT len = 0;
    // The root block must be a full VS_FIXEDFILEINFO carrying the signature value the version API
    // defines.
    if (!GetFileVersionInfoW(w.c_str(), 0, n, block.data()) ||
        !VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fi), &len) ||
        fi == nullptr || len < sizeof(VS_FIXEDFILEINFO) || fi->dwSignature != 0xFEEF04BDu)
        return false;
    bounded_format(out, size, "%lu.%lu.%lu.%lu",
                   static_cast<unsigned long>(HIWORD(fi->dwFileVersionMS)),
                   static_cast<unsigned long>(LOWORD(fi->dwFileVersionMS)),
                   static_cast<unsigned long>(HIWORD(fi->dwFileVersionLS)),
                   static_cast<unsigned long>(LOWORD(fi->dwFileVersionLS)));
    return true;
}

// Returns 1 once the updater is launched and -1 on any failure; each failure after the download
// removes the downloaded file.
static int stage_program(const Manifest& m)
{
    char url[768], dest[TG_PATH_SIZE];
    cloud_make_url(m.exe_url, url, sizeof url);
    if (!data_file("Tallowguard.new.exe", dest, sizeof dest))
        return -1;
    log_msg("INFO", "cloud: downloading engine v%s", m.version);
    if (cloud_download_file(url, dest) != 0) {
        log_msg("WARN", "cloud: engine download failed");
        return -1;
    }
    char hex[65];
    if (sha256_file(dest, hex) != 0 || strcmp(hex, m.exe_sha256) != 0) {
        log_msg("ERROR", "cloud: engine hash mismatch — discarded");
        delete_file(dest);
        return -1;
    }
    // A program that is not the version offered would be installed again at
    // every check (it never reports the new version): refused, for good.
    char got[64];
    if (!program_file_version(dest, got, sizeof got) || !version_same(got, m.version)) {
        log_msg("ERROR",
                "cloud: engine v%s offered, but the program downloaded is %s%s — refused, "
                "and v%s is not taken again",
                m.version, got[0] != '\0' ? "v" : "", got[0] != '\0' ? got : "of no version",
                m.version);
        delete_file(dest);
        // Stored in config, so program_step gives Refused for this version from now on.
        config_set("update_refused_version", m.version);
        return -1;
    }
    // The updater installs only bytes with this digest (it hashes them again
    // as it copies them into place).
    if (!staged_digest_write(dest, hex)) {
        log_msg("ERROR", "cloud: could not stage updater");
        delete_file(dest);
        return -1;
    }
    char self[TG_PATH_SIZE], stub[TG_PATH_SIZE];
    // The stub is a copy of the running program at the ".upd.exe" sibling path; CopyFileW with
    // FALSE overwrites a stub already there.
    if (!own_file(self, sizeof self) || !program_sibling(self, ".upd.exe", stub, sizeof stub) ||
        !CopyFileW(verbatim_path(self).c_str(), verbatim_path(stub).c_str(), FALSE)) {
        log_msg("ERROR", "cloud: could not copy updater stub");
        discard_staged(dest);
        return -1;
    }
    char cmd[2112];
    // The stub gets the flag, this process's id and the quoted path of the download, whose
    // ".sha256" file the updater reads.
    bounded_format(cmd, sizeof cmd, "\"%s\" --apply-update %lu \"%s\"", stub,
                   static_cast<unsigned long>(GetCurrentProcessId()), dest);
    if (!launch_detached(cmd, 0, nullptr)) {
        log_msg("ERROR", "cloud: could not stage updater");
        discard_staged(dest);
        return -1;
    }
    log_msg("INFO", "cloud: updater staged for v%s — restarting", m.version);
    return 1;
}

// The updater cannot delete its own file while it runs (it asks for its
// removal at the next restart); a stub left by an earlier update goes here.
static void remove_leftover_stub()
{
    char self[TG_PATH_SIZE], stub[TG_PATH_SIZE];
    // Skipped when this process is itself the stub, compared case-insensitively, since a running
    // program cannot delete its own file.
    if (own_file(self, sizeof self) && program_sibling(self, ".upd.exe", stub, sizeof stub) &&
        ascii_stricmp(self, stub) != 0)
        delete_file(stub);
}

int cloud_check_update()
{
    // Another run (a command-line check, a re-registration) may have
    // changed the stored state since this process read it.
    cloud_load_state();
    // With no server configured, nothing is fetched and the result is 0.
    if (g_cloud.server_url[0] == '\0')
        return 0;
    remove_leftover_stub();
    char url[768];
    cloud_make_url("/updates/manifest.json", url, sizeof url);
    char* body = nullptr;
    long n = cloud_http_request("GET", url, nullptr, 0, &body);
    Manifest m;
    // A network failure and an unparsable answer both give -1; the body is freed either way before
    // the result is used.
    bool parsed = n > 0 && manifest_parse(body, static_cast<size_t>(n), &m);
    delete[] body;
    if (!parsed) {
        log_msg("WARN", "cloud: update check failed (offline?)");
        return -1;
    }
    char refused[64];
    config_get("update_refused_version", refused, sizeof refused);
    const UpdateFacts f = gather_facts(m, refused);
    const UpdatePlan p = update_plan(m, f);
    if (p.trust == ManifestTrust::Unchecked && InterlockedExchange(&g_unchecked_logged, 1) == 0)
        log_msg("WARN", "cloud: updates are not signature-checked (no update_pubkey)");
    // Anything other than Unchecked or Verified stops the check before either step.
    if (p.trust != ManifestTrust::Unchecked && p.trust != ManifestTrust::Verified) {
        log_msg("ERROR", "cloud: update manifest refused (%s)", manifest_trust_text(p.trust));
        return -1;
    }

    // A signature-step failure does not stop the program step; it shows only in the final return.
    bool failed = false;
    switch (p.sigs) {
    case SigsStep::Fetch:
        failed = !update_signatures(m);
        break;
    case SigsStep::NoHash:
        log_msg("ERROR", "cloud: signatures v%ld offered without a valid sigs_sha256 — refused",
                m.sigs_version);
        failed = true;
        break;
    case SigsStep::Backwards:
        log_msg("WARN", "cloud: manifest offers signatures v%ld, older than v%ld — ignored",
                m.sigs_version, f.stored_sigs_version);
        break;
    case SigsStep::NoUrl:
        log_msg("ERROR", "cloud: signatures v%ld offered without a sigs_url — refused",
                m.sigs_version);
        failed = true;
        break;
    case SigsStep::None:
        break;
    }

    switch (p.program) {
    case ProgramStep::Fetch:
        // The stager's 1 or -1 is returned directly, so a signature failure noted above does not
        // change this result.
        return stage_program(m);
    case ProgramStep::NoHash:
        log_msg("ERROR", "cloud: engine v%s offered without a valid exe_sha256 — refused",
                m.version);
        return -1;
    // Backwards and Refused are only logged, and the check continues to the final result.
    case ProgramStep::Backwards:
        log_msg("WARN", "cloud: manifest offers engine v%s, older than v%s — ignored", m.version,
                TG_VERSION);
        break;
    case ProgramStep::Refused:
        log_msg("INFO",
                "cloud: engine v%s was refused before (its program is another version) — "
                "not taken again",
                m.version);
        break;
    case ProgramStep::Incomplete:
        log_msg("ERROR", "cloud: engine v%s offered without %s — refused", m.version,
                m.exe_url[0] == '\0' ? "an exe_url" : "an exe_sha256");
        return -1;
    case ProgramStep::None:
        break;
    }
    return failed ? -1 : 0;
}
