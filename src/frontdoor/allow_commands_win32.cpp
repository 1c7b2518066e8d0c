// The local allow list from the command line. Changing it asks for the
// tamper PIN when one is set, as the settings do, and needs the right to
// write the data directory (the service's, in service mode).
#include "frontdoor/allow_commands_win32.h"

#include "common/console_win32.h"
#include "common/log_win32.h"
#include "common/paths_win32.h"
#include "common/text.h"
#include "common/widetext_win32.h"
#include "detect/allowlist_win32.h"
#include "detect/inspect.h"
#include "detect/inspect_win32.h"
#include "detect/sha256_win32.h"
#include "engine/pin_win32.h"
#include "install/handoff_win32.h"

#include <string>

// One line typed at the console, not echoed when it is a console.
static bool read_secret_line(char* out, size_t size)
{
    // Echo is turned off only when the input is a console whose mode could be read, so piped or
    // redirected input is read as it comes.
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    const bool console = in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode);
    if (console)
        SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    const bool ok = console_read_line(out, size);
    // The saved mode is put back, and a newline is printed because the typed Enter was not echoed.
    if (console) {
        SetConsoleMode(in, mode);
        console_print("\n");
    }
    return ok;
}

// The checks before a change: the tamper PIN when one is set, and the
// right to write the data directory.
static bool may_change()
{
    // The PIN is asked only when one is set; without one, only the write check below applies.
    if (tamper_pin_is_set()) {
        console_print("Tamper PIN: ");
        char pin[128] = "";
        const bool typed = read_secret_line(pin, sizeof(pin));
        const bool ok = typed && tamper_pin_verify(pin);
        // The typed PIN is wiped whether or not it matched, before either return.
        SecureZeroMemory(pin, sizeof(pin));
        if (!ok) {
            console_print("Wrong PIN: the allow list is unchanged.\n");
            log_msg("WARN", "allow: change refused: wrong tamper PIN");
            return false;
        }
    }
    // Per-user mode skips this check; otherwise the data directory must be writable.
    if (!g_app.per_user && !g_data_dir_writable(g_app.paths.data_dir)) {
        console_print("Changing the allow list requires administrator rights.\n");
        return false;
    }
    return true;
}

static std::string shown(const char* text)
{
    // NULL is shown as empty text.
    return allow_terminal_text(text != nullptr ? text : "");
}

int cmd_allow(const char* what)
{
    console_open();
    uint8_t digest[SHA256_DIGEST_SIZE];
    std::string note;
    bool eicar = false;
    // The argument is first read as a digest; only when it is not one is it taken as a path.
    if (allow_parse_digest_arg(what, digest)) {
        eicar = allow_is_eicar(digest);
    } else {
        char full[TG_PATH_SIZE];
        // When the buffer is too small, GetFullPathNameA returns the size it needs, so n >=
        // sizeof(full) means the path did not fit and it counts as unreadable.
        const DWORD n = GetFullPathNameA(what, sizeof(full), full, nullptr);
        const DWORD attrs = n > 0 && n < sizeof(full)
                                ? GetFileAttributesW(verbatim_path(full).c_str())
                                : INVALID_FILE_ATTRIBUTES;
        char hex[65];
        // A missing file, a folder, a failed hash and a bad hex digest all get the same message
        // and exit code 1.
        if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) ||
            sha256_file(full, hex) != 0 || sha256_parse_hex(hex, digest) != 1) {
            console_print("Not a file that can be read, nor a SHA-256 digest: %s\n",
                          shown(what).c_str());
            return 1;
        }
        unsigned char head[TG_EICAR_WINDOW_BYTES];
        const size_t got = read_head(full, head, sizeof(head));
        // For a path, the file is refused by its digest or by the EICAR text in its first bytes; a
        // bare digest can only be matched by digest.
        eicar = allow_is_eicar(digest) || inspect_has_eicar(head, got);
        // The note stays empty for a digest argument, so the output then has no parenthesised
        // path.
        note = full;
    }
    // The EICAR refusal comes before may_change, so no PIN is asked for a change that cannot
    // happen.
    if (eicar) {
        console_print("The EICAR test file cannot be allowed: it is always detected.\n");
        return 1;
    }
    if (!may_change())
        return 1;
    std::string why;
    if (!allow_local_put(digest, 0, note.c_str(), &why)) {
        console_print("Not allowed: %s.\n", shown(why.c_str()).c_str());
        return 1;
    }
    char hex[65];
    sha256_digest_hex(digest, hex);
    log_msg("INFO", "allow: %s added to the local allow list (%s)", hex, note.c_str());
    // With a path this prints "Allowed <hex> (<path>)."; with a digest only, "Allowed <hex>.".
    console_print("Allowed %s%s%s%s.\n", hex, note.empty() ? "" : " (", shown(note.c_str()).c_str(),
                  note.empty() ? "" : ")");
    return 0;
}

int cmd_allow_list()
{
    console_open();
    const std::string text = allow_listing_text(*allow_snapshot(AllowWhich::Local),
                                                *allow_snapshot(AllowWhich::Fleet), allow_now());
    console_write(text.data(), text.size());
    return 0;
}

int cmd_allow_remove(const char* digest_text)
{
    console_open();
    uint8_t digest[SHA256_DIGEST_SIZE];
    if (!allow_parse_digest_arg(digest_text, digest)) {
        console_print("Not a SHA-256 digest (64 hex digits): %s\n", shown(digest_text).c_str());
        return 1;
    }
    if (!may_change())
        return 1;
    char hex[65];
    sha256_digest_hex(digest, hex);
    // 1 means removed and 0 means it was not on the local list; any other value is a failure to
    // change the list's file.
    switch (allow_local_remove(digest)) {
    case 1:
        log_msg("INFO", "allow: %s removed from the local allow list", hex);
        console_print("Removed %s from the local allow list.\n", hex);
        return 0;
    case 0:
        // When the digest is only on the fleet list, the message says so, since this command
        // cannot remove it.
        if (allow_find(*allow_snapshot(AllowWhich::Fleet), digest) != nullptr)
            console_print("%s is on the fleet allow list, which the server manages.\n", hex);
        else
            console_print("%s is not on the local allow list.\n", hex);
        return 1;
    default:
        console_print("Cannot change %s.\n", allow_path(AllowWhich::Local).c_str());
        return 1;
    }
}
