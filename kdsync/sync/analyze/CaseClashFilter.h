#pragma once

// Names that differ only in letter case. The service compares names without letter case, so of
// each group of such names in one folder only one is uploaded.

#include <functional>
#include <string>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/analyze/PathRanges.h"

// Of every group of folders and files of one folder whose names are equal with letter case
// ignored, one keeps its name: the first for which |isRecorded| holds (the service holds it
// already, so a newcomer must not be sent over it), else the first of the group, folders before
// files, each in path order. The others are moved from |folders| and |files| into |clashFolders|
// and |clashFiles| (appended), together with everything below such a folder. |isRecorded| is
// asked only about names that clash; empty: nothing is recorded. Both lists sorted with
// kd::pathLess.
//
// The moved entries were seen but are not uploaded: their paths belong to the analyzer's unknown
// paths, so that a recorded entry there is not deleted on the service.
KDSYNC_EXPORT void filtLocalObjWithCaseClash(FolderList& folders, FileList& files, FolderList& clashFolders,
                                             FileList& clashFiles,
                                             const std::function<bool(const std::wstring&)>& isRecorded = {});
