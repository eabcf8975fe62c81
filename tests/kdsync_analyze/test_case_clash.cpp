#include <gtest/gtest.h>

#include <algorithm>

#include "analyze_fixtures.h"
#include "kdsync/sync/analyze/CaseClashFilter.h"

using namespace analyze_test;

namespace {

std::vector<std::string> paths(const FolderList& folders, const FileList& files) {
    std::vector<std::string> out;
    for (const auto& f : folders)
        out.push_back(u8(f->absPath));
    for (const auto& f : files)
        out.push_back(u8(f->absPath));
    return out;
}

// Runs the filter over a listing of |folderPaths| and |filePaths|, the paths of |recorded| being
// the recorded ones, and checks what it keeps and what it sets aside.
void expectSplit(const char* name, const std::vector<std::wstring>& folderPaths,
                 const std::vector<std::wstring>& filePaths, const std::vector<std::wstring>& recorded,
                 const std::vector<std::string>& kept, const std::vector<std::string>& clashing) {
    FolderList folders;
    for (const auto& p : folderPaths)
        folders.push_back(folder(p));
    FileList files;
    for (const auto& p : filePaths)
        files.push_back(file({p}));
    const auto isRecorded = [&](const std::wstring& path) {
        return std::find(recorded.begin(), recorded.end(), path) != recorded.end();
    };
    FolderList clashFolders;
    FileList clashFiles;
    filtLocalObjWithCaseClash(folders, files, clashFolders, clashFiles, isRecorded);
    EXPECT_EQ(kept, paths(folders, files)) << name;
    EXPECT_EQ(clashing, paths(clashFolders, clashFiles)) << name;
}

TEST(CaseClashFilter, OnlyTheFirstOfNamesDifferingInCaseStays) {
    const struct {
        const char* name;
        std::vector<std::wstring> folders;
        std::vector<std::wstring> files;
        std::vector<std::string> kept;
        std::vector<std::string> clashing;
    } cases[] = {
        {"files in one folder",
         {L"/s/"},
         {L"/s/A.txt", L"/s/B.txt", L"/s/a.txt"},
         {"/s/", "/s/A.txt", "/s/B.txt"},
         {"/s/a.txt"}},
        {"same name in different folders is no clash",
         {L"/s/", L"/s/x/"},
         {L"/s/a.txt", L"/s/x/A.txt"},
         {"/s/", "/s/x/", "/s/a.txt", "/s/x/A.txt"},
         {}},
        {"a clashing folder takes its content along",
         {L"/s/Docs/", L"/s/Docs/in/", L"/s/docs/", L"/s/docs/in/"},
         {L"/s/Docs/f", L"/s/docs/g", L"/s/docsx"},
         {"/s/Docs/", "/s/Docs/in/", "/s/Docs/f", "/s/docsx"},
         {"/s/docs/", "/s/docs/in/", "/s/docs/g"}},
        {"a file never displaces a folder", {L"/s/x/"}, {L"/s/X", L"/s/x/f"}, {"/s/x/", "/s/x/f"}, {"/s/X"}},
        {"letters beyond ASCII",
         {L"/s/"},
         {L"/s/\u00c4.txt", L"/s/\u00e4.txt", L"/s/\u00e4\u00e4.txt"},
         {"/s/", u8(L"/s/\u00c4.txt"), u8(L"/s/\u00e4\u00e4.txt")},
         {u8(L"/s/\u00e4.txt")}},
    };
    for (const auto& c : cases) {
        expectSplit(c.name, c.folders, c.files, {}, c.kept, c.clashing);
    }
}

// A name the service already holds keeps its place: a newcomer that differs from it only in
// letter case is the one set aside, wherever it sorts.
TEST(CaseClashFilter, TheRecordedNameStays) {
    const struct {
        const char* name;
        std::vector<std::wstring> folders;
        std::vector<std::wstring> files;
        std::vector<std::wstring> recorded;
        std::vector<std::string> kept;
        std::vector<std::string> clashing;
    } cases[] = {
        {"a recorded file that sorts last",
         {L"/s/"},
         {L"/s/PLAN.txt", L"/s/Plan.txt", L"/s/plan.txt"},
         {L"/s/plan.txt"},
         {"/s/", "/s/plan.txt"},
         {"/s/PLAN.txt", "/s/Plan.txt"}},
        {"a recorded folder keeps its content, the newcomer's goes along with it",
         {L"/s/DOCS/", L"/s/docs/"},
         {L"/s/DOCS/new", L"/s/docs/old"},
         {L"/s/docs/"},
         {"/s/docs/", "/s/docs/old"},
         {"/s/DOCS/", "/s/DOCS/new"}},
        {"a recorded file is not displaced by a new folder",
         {L"/s/x/"},
         {L"/s/X", L"/s/x/f"},
         {L"/s/X"},
         {"/s/X"},
         {"/s/x/", "/s/x/f"}},
        {"nothing of the group recorded: the first stays",
         {L"/s/"},
         {L"/s/B.txt", L"/s/b.txt", L"/s/other"},
         {L"/s/other"},
         {"/s/", "/s/B.txt", "/s/other"},
         {"/s/b.txt"}},
    };
    for (const auto& c : cases) {
        expectSplit(c.name, c.folders, c.files, c.recorded, c.kept, c.clashing);
    }
}

}  // namespace
