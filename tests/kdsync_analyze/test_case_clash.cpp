#include <gtest/gtest.h>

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
        FolderList folders;
        for (const auto& p : c.folders)
            folders.push_back(folder(p));
        FileList files;
        for (const auto& p : c.files)
            files.push_back(file({p}));
        FolderList clashFolders;
        FileList clashFiles;
        filtLocalObjWithCaseClash(folders, files, clashFolders, clashFiles);
        EXPECT_EQ(c.kept, paths(folders, files)) << c.name;
        EXPECT_EQ(c.clashing, paths(clashFolders, clashFiles)) << c.name;
    }
}

}  // namespace
