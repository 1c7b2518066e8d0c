/*
 * Applies the SDDL rights from install.h to the data and quarantine folders. Each folder gets a
 * protected DACL and its owner, then everything below it gets the same owner and only inherited
 * entries, so the folder's rights reach every file. All changes go through g_set_security.
 */
#include "install/protect_win32.h"

#include "common/log_win32.h"
#include "common/paths_win32.h"
#include "common/widetext_win32.h"
#include "install/install.h"

#include <sddl.h>

#include <string>

// Replaceable pointer; set_security calls it for each folder and file.
DWORD(WINAPI* g_set_security)
(LPWSTR, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID, PSID, PACL, PACL) = SetNamedSecurityInfoW;

// Deeper than this a tree below the data directory is not the program's.
static const int kMaxDepth = 64;

static bool set_security(const std::wstring& path, const char* shown, SECURITY_INFORMATION info,
                         PSID owner, PACL dacl)
{
    std::wstring name = verbatim_wide(path);
    DWORD rc = g_set_security(&name[0], SE_FILE_OBJECT, info, owner, nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) {
        log_msg("WARN", "could not set the access rights of %s (%lu)", shown, rc);
        return false;
    }
    return true;
}

// Everything below `dir`: the owner, and only what the folder above hands
// down (an empty DACL that is not protected keeps just the inherited entries).
static bool reset_children(const std::wstring& dir, PSID owner, PACL empty, int depth)
{
    // A deeper tree is skipped without counting as a failure.
    if (depth > kMaxDepth)
        return true;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((verbatim_wide(dir) + L"\\*").c_str(), &fd);
    // An empty or unreadable folder counts as success.
    if (h == INVALID_HANDLE_VALUE)
        return true;
    bool ok = true;
    do {
        if (wcscmp(fd.cFileName, L".") == 0 || wcscmp(fd.cFileName, L"..") == 0)
            continue;
        std::wstring child = dir + L"\\" + fd.cFileName;
        std::string shown;
        wide_to_ansi(child, &shown);
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            // A link would carry these rights to wherever it points.
            log_msg("WARN", "left a link in the data directory alone: %s", shown.c_str());
            continue;
        }
        // A failure on one entry is logged and remembered, but the walk goes on.
        ok &= set_security(child, shown.c_str(),
                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                               UNPROTECTED_DACL_SECURITY_INFORMATION,
                           owner, empty);
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            ok &= reset_children(child, owner, empty, depth + 1);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return ok;
}

bool protect_folder(const char* path, const char* sddl)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The owner and DACL pointers taken below point into sd, so sd is freed only after the whole
    // walk.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd,
                                                              nullptr)) {
        log_msg("WARN", "could not build the access rights for %s (%lu)", path, GetLastError());
        return false;
    }
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    BOOL present = FALSE;
    GetSecurityDescriptorOwner(sd, &owner, &defaulted);
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    std::wstring wpath;
    bool ok = ansi_to_wide(path, &wpath);
    // The folder itself gets a protected DACL, which cuts off what its parent would pass down.
    if (ok)
        ok = set_security(wpath, path,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                              PROTECTED_DACL_SECURITY_INFORMATION,
                          owner, dacl);
    if (ok) {
        // A header-only ACL with no entries: applied unprotected, it leaves each child only its
        // inherited entries.
        ACL empty;
        InitializeAcl(&empty, sizeof(empty), ACL_REVISION);
        ok = reset_children(wpath, owner, &empty, 0);
    }
    LocalFree(sd);
    return ok;
}

void protect_data_dirs()
{
    // The data directory first: the quarantine folder then takes its
    // narrower rights and keeps them.
    bool ok = protect_folder(g_app.paths.data_dir, install_data_dir_sddl());
    // ok stays false if either folder failed; nothing is logged here then, beyond each folder's
    // own warnings.
    ok &= protect_folder(g_app.paths.quarantine_dir, install_quarantine_sddl());
    if (ok)
        log_msg("INFO", "access rights set on %s", g_app.paths.data_dir);
}
