/*
 * Converts text between the ANSI code page, UTF-16 and UTF-8 with MultiByteToWideChar and
 * WideCharToMultiByte, and builds "\\?\" paths. Every conversion to ANSI goes through
 * to_ansi_exact, which picks its exactness check by code page. wide_path_to_ansi falls back to
 * converting component by component, using short names that short_component finds through
 * verbatim_wide. verbatim_form makes a path absolute with GetFullPathNameW and resolves "." and
 * "..", and past_redirection then renames system32 under WoW64. The WoW64 flag and the redirected
 * prefix are computed once per process in function-local statics.
 */
#include "common/widetext_win32.h"

#include <cstring>

// How exactness can be checked in the ANSI code page. Most code pages take
// WC_NO_BEST_FIT_CHARS with the used-default query. UTF-8 and GB18030 refuse
// both (ERROR_INVALID_FLAGS) and take WC_ERR_INVALID_CHARS instead; UTF-7,
// the ISO-2022 and ISCII families and symbol take no flags at all, and are
// checked by converting back.
enum class Check { UsedDefault, InvalidChars, RoundTrip };

// A code page not listed here gets UsedDefault; if the system refuses those flags, to_ansi_exact
// switches to RoundTrip itself.
static Check check_for(UINT cp)
{
    if (cp == CP_UTF8 || cp == 54936)
        return Check::InvalidChars;
    if (cp == CP_UTF7 || cp == 42 || (cp >= 50220 && cp <= 50229) || (cp >= 57002 && cp <= 57011))
        return Check::RoundTrip;
    return Check::UsedDefault;
}

static int to_wide_n(const char* s, int n, wchar_t* out, int cap)
{
    // MB_ERR_INVALID_CHARS makes invalid bytes fail the call instead of becoming replacement
    // characters. A code page that refuses the flag reports ERROR_INVALID_FLAGS and is converted
    // again without it.
    int r = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, s, n, out, cap);
    if (r == 0 && GetLastError() == ERROR_INVALID_FLAGS)
        r = MultiByteToWideChar(CP_ACP, 0, s, n, out, cap);
    return r;
}

bool ansi_to_wide(const char* s, std::wstring* out)
{
    out->clear();
    if (s == nullptr)
        return false;
    if (s[0] == '\0')
        return true;
    // With length -1 the count includes the terminator. The text is not empty here, so a count of
    // 1 or less is taken as failure.
    int n = to_wide_n(s, -1, nullptr, 0);
    if (n <= 1)
        return false;
    out->assign(static_cast<size_t>(n), L'\0');
    if (to_wide_n(s, -1, &(*out)[0], n) != n) {
        out->clear();
        return false;
    }
    // Drops the terminator that the -1 length wrote: for "ab", n is 3 and the string ends with
    // size 2.
    out->resize(static_cast<size_t>(n - 1));
    return true;
}

bool ansi_to_wide(const char* s, wchar_t* out, size_t cap)
{
    if (cap == 0)
        return false;
    out[0] = L'\0';
    if (s == nullptr)
        return false;
    if (s[0] == '\0')
        return true;
    // The API takes an int count, so larger capacities are clamped; this only limits how much of
    // the buffer is offered.
    const int c = cap > 0x7fffffff ? 0x7fffffff : static_cast<int>(cap);
    // A 0 result covers both invalid bytes and a buffer too small for text plus terminator, and
    // either case resets the buffer to "" below.
    if (to_wide_n(s, -1, out, c) > 0)
        return true;
    out[0] = L'\0';
    return false;
}

// Exact conversion of `n` (> 0) characters into `out` of `cap` bytes (0:
// only measure). Returns the bytes written or needed, 0 when the text has
// no exact form or does not fit.
static int to_ansi_exact(const wchar_t* w, int n, char* out, int cap)
{
    // GetACP is read on each call, so the check follows the code page in effect at that moment.
    Check check = check_for(GetACP());
    if (check == Check::UsedDefault) {
        BOOL used = FALSE;
        // WC_NO_BEST_FIT_CHARS blocks look-alike substitutes and `used` reports any default
        // character. Such text yields 0 in both the measuring call and the writing call, so the
        // two agree.
        int r = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, w, n, out, cap, nullptr, &used);
        if (r > 0)
            return used ? 0 : r;
        // Other failures, such as a buffer too small, are final. Only a refused flag or parameter
        // sends the text on to the round-trip check.
        if (GetLastError() != ERROR_INVALID_FLAGS && GetLastError() != ERROR_INVALID_PARAMETER)
            return 0;
        check = Check::RoundTrip; // a code page this list does not know
    }
    if (check == Check::InvalidChars) {
        int r = WideCharToMultiByte(CP_ACP, WC_ERR_INVALID_CHARS, w, n, out, cap, nullptr, nullptr);
        // With WC_ERR_INVALID_CHARS an unencodable character fails the call, so a positive count
        // is exact. A failure other than a refused flag is returned as 0.
        if (r > 0 || GetLastError() != ERROR_INVALID_FLAGS)
            return r;
    }
    // No flag to ask with: the text is exact when it converts back to itself.
    int r = WideCharToMultiByte(CP_ACP, 0, w, n, nullptr, 0, nullptr, nullptr);
    // When writing, a result longer than `cap` could not fit, so it fails before anything reaches
    // `out`.
    if (r <= 0 || (cap > 0 && r > cap))
        return 0;
    std::string a(static_cast<size_t>(r), '\0');
    WideCharToMultiByte(CP_ACP, 0, w, n, &a[0], r, nullptr, nullptr);
    // Room for n + 1 characters lets a back-conversion longer than the input show as m != n. One
    // longer still fails with 0, which is also unequal.
    std::wstring back(static_cast<size_t>(n) + 1, L'\0');
    int m = MultiByteToWideChar(CP_ACP, 0, a.data(), r, &back[0], n + 1);
    if (m != n || wmemcmp(back.data(), w, static_cast<size_t>(n)) != 0)
        return 0;
    // Bytes are copied only after the comparison, so inexact text leaves the caller's buffer
    // untouched on this path.
    if (cap > 0)
        memcpy(out, a.data(), static_cast<size_t>(r));
    return r;
}

static int wide_len(const wchar_t* w, size_t len)
{
    size_t n = len == std::wstring::npos ? wcslen(w) : len;
    // Lengths above 0x3fffffff are refused, which keeps n, and the n + 1 of the buffer overload,
    // within int.
    return n > 0x3fffffff ? -1 : static_cast<int>(n);
}

bool wide_to_ansi(const wchar_t* w, size_t len, std::string* out)
{
    out->clear();
    const int n = wide_len(w, len);
    if (n < 0)
        return false;
    if (n == 0)
        return true;
    // Measures first, then writes into a string of exactly that size; the second call must return
    // the same count.
    int r = to_ansi_exact(w, n, nullptr, 0);
    if (r > 0) {
        out->assign(static_cast<size_t>(r), '\0');
        if (to_ansi_exact(w, n, &(*out)[0], r) == r)
            return true;
    }
    // The inexact form, for messages only.
    r = WideCharToMultiByte(CP_ACP, 0, w, n, nullptr, 0, nullptr, nullptr);
    // If measuring fails, *out is left empty.
    out->assign(r > 0 ? static_cast<size_t>(r) : 0, '\0');
    if (r > 0)
        WideCharToMultiByte(CP_ACP, 0, w, n, &(*out)[0], r, nullptr, nullptr);
    return false;
}

bool wide_to_ansi(const wchar_t* w, char* out, size_t cap)
{
    if (cap == 0)
        return false;
    out[0] = '\0';
    const int n = wide_len(w, std::wstring::npos);
    // Empty text succeeds with out already "". An overlong text gives -1 and fails.
    if (n <= 0)
        return n == 0;
    // The clamped cap is checked in to_ansi_exact against a count that includes the terminator.
    // Text that fills cap with no room left for '\0' therefore fails.
    const int c = cap > 0x7fffffff ? 0x7fffffff : static_cast<int>(cap);
    // The terminator converts with the text.
    int r = to_ansi_exact(w, n + 1, out, c);
    if (r > 0)
        return true;
    out[0] = '\0';
    return false;
}

static bool is_sep(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// The last component of the short form of `path`, exact in ANSI.
static bool short_component(const std::wstring& path, std::string* out)
{
    // Tries the verbatim form first, then the path as given. A source whose short name cannot be
    // read, or whose last short name is not exact in ANSI, moves on to the next one.
    const std::wstring v = verbatim_wide(path);
    for (const std::wstring& p : {v, path}) {
        DWORD n = GetShortPathNameW(p.c_str(), nullptr, 0);
        if (n == 0)
            continue;
        std::wstring s(n, L'\0');
        DWORD m = GetShortPathNameW(p.c_str(), &s[0], n);
        // m >= n means the second call needed more room than the first reported; that attempt is
        // skipped.
        if (m == 0 || m >= n)
            continue;
        s.resize(m);
        // Trailing separators are trimmed so that find_last_of finds the separator before the last
        // name.
        while (!s.empty() && is_sep(s.back()))
            s.pop_back();
        size_t cut = s.find_last_of(L"\\/");
        std::wstring last = cut == std::wstring::npos ? s : s.substr(cut + 1);
        if (!last.empty() && wide_to_ansi(last, out))
            return true;
    }
    return false;
}

bool wide_path_to_ansi(const std::wstring& path, char* out, size_t cap)
{
    if (cap == 0)
        return false;
    out[0] = '\0';
    std::string whole;
    // When the whole path converts exactly, it is used as is, with no file system access.
    bool exact = wide_to_ansi(path, &whole);
    if (!exact) {
        // Component by component: only the names that need it are shortened.
        whole.clear();
        exact = true;
        std::wstring so_far;
        // Runs until i passes path.size(), so a trailing separator still yields an empty last
        // component. For "C:\d\x" the components are "C:", "d" and "x", each tried alone and then
        // by the short name of so_far, the path up to and including it.
        for (size_t i = 0; i <= path.size();) {
            size_t j = i;
            while (j < path.size() && !is_sep(path[j]))
                j++;
            so_far.append(path, i, j - i);
            std::string a;
            // If both fail, `a` keeps the inexact form from wide_to_ansi, so the output still
            // serves messages while exact becomes false.
            if (!wide_to_ansi(path.data() + i, j - i, &a) && !short_component(so_far, &a))
                exact = false;
            whole += a;
            if (j < path.size()) {
                // Both separators are ASCII and are copied as single bytes.
                whole.push_back(static_cast<char>(path[j]));
                so_far.push_back(path[j]);
            }
            i = j + 1;
        }
    }
    // A result that does not fit with its terminator is cut to cap - 1 bytes and reported inexact,
    // since it no longer names the path.
    if (whole.size() >= cap) {
        whole.resize(cap - 1);
        exact = false;
    }
    memcpy(out, whole.c_str(), whole.size() + 1);
    return exact;
}

// ---- verbatim paths ----------------------------------------------------------------

static std::wstring full_of(const wchar_t* what)
{
    // The first call returns the size needed including the terminator, and the second returns the
    // length without it. m >= n therefore means the second call needed more room.
    DWORD n = GetFullPathNameW(what, 0, nullptr, nullptr);
    if (n == 0)
        return std::wstring();
    std::wstring s(n, L'\0');
    DWORD m = GetFullPathNameW(what, n, &s[0], nullptr);
    if (m == 0 || m >= n)
        return std::wstring();
    s.resize(m);
    return s;
}

bool wow64_process()
{
    // Computed once per process; a failing IsWow64Process counts as not WoW64.
    static const bool wow64 = [] {
        BOOL w = FALSE;
        return IsWow64Process(GetCurrentProcess(), &w) && w;
    }();
    return wow64;
}

// "\\?\C:\windows\system32" when WoW64 redirects it for this process, else
// empty.
static const std::wstring& redirected_system32()
{
    static const std::wstring prefix = [] {
        wchar_t w[MAX_PATH];
        // Outside WoW64 the prefix stays empty, and past_redirection then returns every path
        // unchanged.
        const UINT n = wow64_process() ? GetWindowsDirectoryW(w, MAX_PATH) : 0;
        if (n == 0 || n >= MAX_PATH)
            return std::wstring();
        std::wstring dir(w, n);
        if (dir.back() != L'\\')
            dir.push_back(L'\\');
        return L"\\\\?\\" + dir + L"system32";
    }();
    return prefix;
}

// The path with a redirected system32 named "sysnative" (see verbatim_wide).
static std::wstring past_redirection(std::wstring v)
{
    const std::wstring& sys = redirected_system32();
    // The match ignores case and must end at a separator or at the path's end, so
    // "\\?\C:\Windows\System32x" is left alone.
    if (sys.empty() || v.size() < sys.size() ||
        _wcsnicmp(v.c_str(), sys.c_str(), sys.size()) != 0 ||
        (v.size() > sys.size() && v[sys.size()] != L'\\'))
        return v;
    // sys.size() - 8 is where "system32" starts, the prefix's last 8 characters.
    // "\\?\C:\Windows\system32\drivers" becomes "\\?\C:\Windows\sysnative\drivers".
    return v.replace(sys.size() - 8, 8, L"sysnative");
}

static std::wstring verbatim_form(const std::wstring& path);

std::wstring verbatim_wide(const std::wstring& path)
{
    return past_redirection(verbatim_form(path));
}

static std::wstring verbatim_form(const std::wstring& path)
{
    if (path.empty())
        return path;
    // A path already in "\\?\" or "\\.\" form is returned as given; verbatim_wide still applies
    // past_redirection to it.
    if (path.size() >= 4 && path[0] == L'\\' && path[1] == L'\\' &&
        (path[2] == L'?' || path[2] == L'.') && path[3] == L'\\')
        return path;
    std::wstring p = path;
    // Forward slashes become backslashes, because the "\\?\" form is taken as it stands.
    for (wchar_t& c : p)
        if (c == L'/')
            c = L'\\';
    std::wstring root;
    size_t rest = 0;
    // A drive letter with a separator is absolute. "C:" without one is relative to that drive's
    // current folder and goes to the last branch.
    const bool drive = p.size() >= 2 && p[1] == L':' && iswalpha(p[0]);
    if (drive && p.size() >= 3 && p[2] == L'\\') {
        root = L"\\\\?\\" + p.substr(0, 3);
        rest = 3;
    } else if (p.size() > 2 && p[0] == L'\\' && p[1] == L'\\') {
        // \\server\share\...: the server and share stay the root.
        size_t server_end = p.find(L'\\', 2);
        size_t share_end =
            server_end == std::wstring::npos ? server_end : p.find(L'\\', server_end + 1);
        // A UNC path needs a server and the start of a share: "\\server" and "\\server\" both give
        // empty.
        if (server_end == std::wstring::npos || server_end + 1 >= p.size())
            return std::wstring();
        if (share_end == std::wstring::npos)
            share_end = p.size();
        // For "\\srv\share\a", root is "\\?\UNC\srv\share\" and rest points at "a". When the path
        // ends at the share, rest exceeds the size and the loop below does nothing.
        root = L"\\\\?\\UNC\\" + p.substr(2, share_end - 2) + L"\\";
        rest = share_end + 1;
    } else {
        // Relative to the current folder, the current folder of a drive or
        // the current drive: the base is the system's, the names are ours.
        std::wstring base;
        if (drive) {
            // GetFullPathNameW resolves "C:" to that drive's current folder, "\" to the current
            // drive's root and "." to the current folder.
            base = full_of(p.substr(0, 2).c_str());
            rest = 2;
        } else if (p[0] == L'\\') {
            base = full_of(L"\\");
            rest = 1;
        } else {
            base = full_of(L".");
        }
        // Always absolute ("C:\..." or "\\server\..."), else nothing.
        if (base.size() < 3 || !(base[1] == L':' || (base[0] == L'\\' && base[1] == L'\\')))
            return std::wstring();
        if (base.back() != L'\\')
            base.push_back(L'\\');
        // The joined path begins with the absolute base, so the recursive call takes one of the
        // earlier branches.
        return verbatim_form(base + p.substr(rest));
    }
    // The components: empty ones and "." dropped, ".." takes one back.
    std::wstring out = root;
    // floor keeps ".." from climbing above the root: "C:\.." stays "\\?\C:\".
    const size_t floor = root.size();
    for (size_t i = rest; i < p.size();) {
        size_t j = p.find(L'\\', i);
        if (j == std::wstring::npos)
            j = p.size();
        std::wstring name = p.substr(i, j - i);
        if (name == L"..") {
            // From "\\?\C:\a\b\", ".." drops the trailing separator, cuts after the previous one
            // and leaves "\\?\C:\a\".
            if (out.size() > floor) {
                out.pop_back(); // its separator
                size_t cut = out.find_last_of(L'\\');
                out.resize(cut == std::wstring::npos || cut + 1 < floor ? floor : cut + 1);
            }
        } else if (!name.empty() && name != L".") {
            out += name;
            out.push_back(L'\\');
        }
        i = j + 1;
    }
    // A trailing separator stays only when the path had one.
    if (out.size() > floor && !(p.size() > rest && p.back() == L'\\'))
        out.pop_back();
    return out;
}

std::wstring verbatim_path(const char* path)
{
    std::wstring w;
    // Text that is invalid in the ANSI code page yields an empty path rather than a guessed one.
    if (!ansi_to_wide(path, &w))
        return std::wstring();
    return verbatim_wide(w);
}

bool wide_to_utf8(const std::wstring& w, std::string* out)
{
    out->clear();
    if (w.empty())
        return true;
    int len = static_cast<int>(w.size());
    // Measuring and writing use the same flag, so an unpaired surrogate fails both instead of
    // being replaced.
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), len, nullptr, 0, nullptr,
                                nullptr);
    if (n <= 0)
        return false;
    out->assign(static_cast<size_t>(n), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), len, &(*out)[0], n, nullptr,
                            nullptr) != n) {
        out->clear();
        return false;
    }
    return true;
}

bool utf8_to_wide(const std::string& s, std::wstring* out)
{
    out->clear();
    if (s.empty())
        return true;
    int len = static_cast<int>(s.size());
    // The length is given explicitly, so embedded NULs convert and no terminator is counted.
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), len, nullptr, 0);
    if (n <= 0)
        return false;
    out->assign(static_cast<size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), len, &(*out)[0], n) != n) {
        out->clear();
        return false;
    }
    return true;
}

bool ansi_to_utf8(const char* s, std::string* out)
{
    std::wstring w;
    out->clear();
    // out is cleared first so that a failed ANSI conversion leaves it empty.
    return ansi_to_wide(s, &w) && wide_to_utf8(w, out);
}

bool utf8_to_ansi(const std::string& s, std::string* out)
{
    std::wstring w;
    out->clear();
    // Invalid UTF-8 has no text to convert, so "?" is left in *out as the message form.
    if (!utf8_to_wide(s, &w)) {
        *out = "?";
        return false;
    }
    return wide_to_ansi(w, out);
}
