/*
 * Walks a folder tree depth first, listing each folder in UTF-16 and handing the visitor ANSI
 * paths. Both entry points convert the start path and call walk. walk checks the depth, the stop
 * callback and enter, then sorts each listed entry with walk_step. Links, unnamed entries and
 * paths that do not fit are reported through left_out rather than visited; folders recurse one
 * level deeper, and files go to file.
 */
#include "detect/walk_win32.h"

#include "common/handles.h"
#include "common/limits.h"
#include "common/paths.h"
#include "common/widetext_win32.h"
#include "detect/walk.h"

#include <cstring>

namespace {

void say(const WalkVisitor& v, WalkLeftOut why, const char* path)
{
    if (v.left_out != nullptr)
        v.left_out(v.ctx, why, path);
}

// The short (8.3) name of the entry `wname` of the folder `wdir` in exact
// ANSI form. False when there is none that converts (8.3 names switched off
// on the volume, or the short name is the long one).
bool short_ansi_name(const std::wstring& wdir, const wchar_t* wname, std::string* out)
{
    char full[TG_PATH_SIZE];
    if (!wide_path_to_ansi(wdir + wname, full, sizeof(full)))
        return false;
    // Only the last component is kept: the whole entry path is converted, then cut after its last
    // backslash.
    const char* last = strrchr(full, '\\');
    out->assign(last != nullptr ? last + 1 : full);
    return !out->empty();
}

std::wstring folder_prefix(const std::wstring& wfolder)
{
    std::wstring w = wfolder;
    // An empty path stays empty; "C:\dir" becomes "C:\dir\", so wdir + name always forms the
    // entry's path.
    if (!w.empty() && w.back() != L'\\' && w.back() != L'/')
        w.push_back(L'\\');
    return w;
}

void walk(const char* folder, const std::wstring& wfolder, int depth, const WalkVisitor& v)
{
    if (!walk_depth_ok(depth)) {
        say(v, WalkLeftOut::TooDeep, folder);
        return;
    }
    // stopped is called with no null check, so every visitor must set it.
    if (v.stopped(v.ctx))
        return;
    if (v.enter != nullptr && !v.enter(v.ctx, folder))
        return;
    const std::wstring wdir = folder_prefix(wfolder);
    WIN32_FIND_DATAW fd;
    // By the "\\?\" form: a folder named "name." or "CON" is listed as it is.
    FindHolder f(FindFirstFileExW((verbatim_wide(wdir) + L"*").c_str(), FindExInfoBasic, &fd,
                                  FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
    if (!f.ok()) {
        say(v, WalkLeftOut::Unlisted, folder);
        return;
    }
    std::string name;
    char full[TG_PATH_SIZE];
    do {
        if (v.stopped(v.ctx))
            break;
        const WalkStep step = walk_step(fd.cFileName, fd.dwFileAttributes);
        if (step == WalkStep::Ignore)
            continue;
        // When exact is false, name still holds a cut form, used for wanted and in left_out
        // reports.
        const bool exact = wide_to_ansi(fd.cFileName, std::wstring::npos, &name);
        if (step == WalkStep::Link) {
            path_join(full, sizeof(full), folder, name.c_str());
            say(v, WalkLeftOut::Link, full);
            continue;
        }
        // The filter runs before any short-name lookup, so an unwanted file costs no extra
        // conversion.
        if (step == WalkStep::File && v.wanted != nullptr && !v.wanted(v.ctx, name.c_str()))
            continue;
        std::string use = name;
        if (!exact && !short_ansi_name(wdir, fd.cFileName, &use)) {
            path_join(full, sizeof(full), folder, name.c_str());
            say(v, WalkLeftOut::NoName, full);
            continue;
        }
        // path_join returns true when the joined path did not fit in full.
        if (path_join(full, sizeof(full), folder, use.c_str())) {
            say(v, WalkLeftOut::TooLong, full);
            continue;
        }
        // The UTF-16 path is built from the listed name, not from its ANSI form, so it still names
        // the entry exactly.
        const std::wstring wfull = wdir + fd.cFileName;
        if (step == WalkStep::Folder)
            walk(full, wfull, depth + 1, v);
        else
            v.file(v.ctx, full, wfull, fd);
    } while (FindNextFileW(f.get(), &fd));
}

} // namespace

void walk_folder(const char* folder, int depth, const WalkVisitor& v)
{
    std::wstring wfolder;
    if (!ansi_to_wide(folder, &wfolder)) {
        say(v, WalkLeftOut::Unlisted, folder);
        return;
    }
    walk(folder, wfolder, depth, v);
}

void walk_folder_wide(const std::wstring& folder, int depth, const WalkVisitor& v)
{
    char path[TG_PATH_SIZE];
    if (!wide_path_to_ansi(folder, path, sizeof(path))) {
        say(v, WalkLeftOut::NoName, path);
        return;
    }
    walk(path, folder, depth, v);
}
