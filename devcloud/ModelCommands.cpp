// Model commands of the trees, folders, account, team areas and messages.

#include "ModelCommands.h"

#include "ModelCommandsSupport.h"

namespace devcloud {

using namespace modelcmd;

namespace {

Json::Value folderEntry(const FolderNode& f) {
    Json::Value v(Json::objectValue);
    v["id"] = int64Value(f.id);
    v["pid"] = int64Value(f.pid);
    v["name"] = f.name;
    return v;
}

// The version is passed beside the file because md5, number and size belong to a version. withDir
// is false where the request already names the folder, as in folderContent().
Json::Value fileEntry(const FileNode& f, const Version& v, bool withDir) {
    Json::Value e(Json::objectValue);
    e["id"] = int64Value(f.id);
    if (withDir)
        e["dirId"] = int64Value(f.dirId);
    e["fileName"] = f.fileName;
    e["extension"] = f.extension;
    e["md5"] = v.md5;
    e["version"] = int64Value(v.number);
    e["size"] = int64Value(v.size);
    return e;
}

// Copies the entries as they are, without looking for ids already in the list. A null value has
// nothing to iterate and adds nothing.
void appendAll(Json::Value& list, const Json::Value& extra) {
    for (const Json::Value& e : extra)
        list.append(e);
}

// Command 1: every folder and every committed file of the space.
CommandReply fullTree(Model& model, const CommandRequest& req) {
    int64_t space = 0;
    // Besides checking access, this fills in the space, so it has to come before any use of it.
    if (auto refused = refuseAccess(model, req, false, space))
        return *refused;
    Json::Value body(Json::objectValue);
    Json::Value dirs(Json::arrayValue);
    Json::Value files(Json::arrayValue);
    // The callback copies what it needs into JSON values, so the reply holds no reference into the
    // space once withSpace() returns.
    model.withSpace(space, [&](const Space& s) {
        for (const auto& f : s.folders)
            dirs.append(folderEntry(f.second));
        for (const auto& f : s.files)
            if (const Version* v = f.second.currentVersion())
                files.append(fileEntry(f.second, *v, true));
        appendAll(dirs, s.extraDirs);
        appendAll(files, s.extraFiles);
    });
    body["dirs"] = dirs;
    body["files"] = files;
    return okReply(body);
}

// Command 3: the folders of the personal space and of every team area of the user.
CommandReply allDirs(Model& model, const CommandRequest& req) {
    Json::Value groupNames(Json::objectValue);
    Json::Value metas(Json::arrayValue);
    // There is no refuseAccess() here: the spaces are chosen by the user id, and a "tuid" in the
    // request plays no part.
    model.withUserSpaces(req.userId, [&](const Space& s) {
        // JSON object keys are text, so team area 42 is stored under "42". The personal space gets
        // no name here but still gets its entry in Metas.
        if (s.team)
            groupNames[std::to_string(s.id)] = s.name;
        Json::Value meta(Json::objectValue);
        // Holds the id of the space, for team areas too, so it can be matched with the keys of
        // groupNames.
        meta["userId"] = int64Value(s.id);
        Json::Value dirs(Json::arrayValue);
        for (const auto& f : s.folders)
            dirs.append(folderEntry(f.second));
        appendAll(dirs, s.extraDirs);
        meta["dirs"] = dirs;
        metas.append(meta);
    });
    Json::Value body(Json::objectValue);
    body["groupNames"] = groupNames;
    body["Metas"] = metas;
    return okReply(body);
}

CommandReply timestamp(Model& model, const CommandRequest& req) {
    int64_t space = 0;
    if (auto refused = refuseAccess(model, req, false, space))
        return *refused;
    Json::Value body(Json::objectValue);
    body["modifiedTime"] = int64Value(model.stamp(space));
    return okReply(body);
}

// Command 10: create (one or a batch), move, rename, remove and look up folders.
CommandReply folders(Model& model, const CommandRequest& req) {
    EntryList entries;
    std::string error;
    if (!entryList(requestJson(req), "dirs", entries, error))
        return badRequest(req.command, error);
    std::vector<FolderOp> ops;
    bool write = false;
    // The whole batch is read before the model is touched, so one malformed entry refuses the
    // request with no folder changed.
    for (size_t i = 0; i < entries.size(); ++i) {
        Fields f(entries[i], "entry " + std::to_string(i) + ": ");
        FolderOp op;
        // The fallback 0 goes no further than the f.ok() check below, since a missing operation is
        // an error.
        op.operation = f.int32("operation", true).value_or(0);
        // These four are optional at this stage because different operations need different ones.
        // A value that is present must still have the right type.
        op.id = f.int64("id", false);
        op.pid = f.int64("pid", false);
        op.index = f.int64("index", false);
        op.name = f.text("name", false);
        if (!f.ok())
            return badRequest(req.command, f.error());
        // Operation 5, the lookup, is the one that needs no write access. A batch of 5 and 5 asks
        // for reading, 5 and 1 for writing, which is why access is checked after the loop.
        write = write || op.operation != 5;
        ops.push_back(op);
    }
    int64_t space = 0;
    if (auto refused = refuseAccess(model, req, write, space))
        return *refused;
    std::vector<FolderResult> results;
    Status st = model.folderOps(space, ops, results);
    if (!st.ok())
        return failReply(req.command, st);
    Json::Value dirs(Json::arrayValue);
    // Results are matched to requests by position, so folderOps() must give them in the order of
    // ops and no more of them than there are ops.
    for (size_t i = 0; i < results.size(); ++i) {
        Json::Value e(Json::objectValue);
        e["id"] = int64Value(results[i].id);
        // The parent is reported for a created folder, and the success flag below for a lookup;
        // other operations answer with the id alone.
        if (ops[i].operation == 1)
            e["pid"] = int64Value(results[i].pid);
        if (ops[i].operation == 5)
            e["suc"] = results[i].suc;
        dirs.append(e);
    }
    return listReply("dirs", std::move(dirs));
}

// Command 50: the folders and files directly inside one folder (0: the top level).
CommandReply folderContent(Model& model, const CommandRequest& req) {
    std::string error;
    const Json::Value* listed = oneEntry(req, "dirs", "folder", error);
    if (!listed)
        return badRequest(req.command, error);
    // The pointer leads into the request's JSON and not into the entry list local to oneEntry(),
    // so it stays valid for the whole handler.
    const Json::Value& entry = *listed;
    Fields f(entry);
    std::optional<int64_t> id = f.int64("id", true);
    if (!f.ok())
        return badRequest(req.command, f.error());
    int64_t space = 0;
    if (auto refused = refuseAccess(model, req, false, space))
        return *refused;
    Json::Value dirs(Json::arrayValue);
    Json::Value files(Json::arrayValue);
    bool found = false;
    model.withSpace(space, [&](const Space& s) {
        // Id 0 is accepted without a folder node, so an empty top level answers with two empty
        // lists while an unknown id is refused below.
        found = *id == 0 || s.folders.count(*id);
        // Child folders are found by comparing the parent of every folder in the space; files have
        // an index by folder and need no such scan.
        for (const auto& d : s.folders) {
            if (d.second.pid != *id)
                continue;
            Json::Value e(Json::objectValue);
            e["id"] = int64Value(d.first);
            e["name"] = d.second.name;
            dirs.append(e);
        }
        const auto inFolder = s.filesByDir.find(*id);
        // No index entry means no files in this folder. The return leaves the callback only, and
        // the folders gathered so far are still sent.
        if (inFolder == s.filesByDir.end())
            return;
        for (int64_t fileId : inFolder->second) {
            const auto file = s.files.find(fileId);
            // An id in the index is skipped when the space has no such file or the file has no
            // current version.
            if (file != s.files.end())
                if (const Version* v = file->second.currentVersion())
                    files.append(fileEntry(file->second, *v, false));
        }
    });
    // Tested out here because the callback cannot return the handler's reply.
    if (!found)
        return badRequest(req.command, "unknown folder " + std::to_string(*id));
    Json::Value body(Json::objectValue);
    body["dirs"] = dirs;
    body["files"] = files;
    return okReply(body);
}

CommandReply quota(Model& model, const CommandRequest& req) {
    int64_t space = 0;
    if (auto refused = refuseAccess(model, req, false, space))
        return *refused;
    Json::Value capacity(Json::arrayValue);
    // The figures are asked for by user id; the space found above serves the access check alone.
    for (const QuotaEntry& q : model.quotas(req.userId)) {
        Json::Value e(Json::objectValue);
        e["type"] = q.type;
        e["id"] = int64Value(q.id);
        e["maxQuota"] = int64Value(q.maxKb);
        e["currentQuota"] = int64Value(q.currentKb);
        e["recyleQuota"] = int64Value(q.recycleKb);
        // The two group figures are constants and do not come from the QuotaEntry.
        e["maxGroupQuota"] = 0;
        e["currentGroupQuota"] = 0;
        e["name"] = q.name;
        capacity.append(e);
    }
    return listReply("capacity", std::move(capacity));
}

CommandReply groupList(Model& model, const CommandRequest& req) {
    Json::Value groups(Json::arrayValue);
    for (const auto& g : model.groups(req.userId)) {
        Json::Value e(Json::objectValue);
        e["groupUserId"] = int64Value(g.first);
        e["userNick"] = g.second;
        groups.append(e);
    }
    return listReply("groups", std::move(groups));
}

CommandReply quitGroup(Model& model, const CommandRequest& req) {
    // A request without "tuid" passes 0. There is no refuseAccess() here or in renameGroup(), so
    // whether the user may do this rests on the status the model returns.
    Status st = model.quitGroup(req.userId, req.tuid.value_or(0));
    if (!st.ok())
        return failReply(req.command, st);
    return okReply(Json::Value(Json::objectValue));
}

CommandReply renameGroup(Model& model, const CommandRequest& req) {
    std::string error;
    const Json::Value* listed = oneEntry(req, "groups", "team area", error);
    if (!listed)
        return badRequest(req.command, error);
    const Json::Value& entry = *listed;
    Fields f(entry);
    std::optional<std::string> name = f.text("userNick", true);
    if (!f.ok())
        return badRequest(req.command, f.error());
    // Dereferencing name is valid because a required field that is absent or not a text has
    // already failed f.ok().
    Status st = model.renameGroup(req.userId, req.tuid.value_or(0), *name);
    if (!st.ok())
        return failReply(req.command, st);
    return okReply(Json::Value(Json::objectValue));
}

CommandReply messages(Model& model, const CommandRequest& req) {
    Json::Value list(Json::arrayValue);
    for (const Message& m : model.takeMessages(req.userId)) {
        Json::Value e(Json::objectValue);
        e["message"] = m.message;
        e["isSSO"] = m.isSSO;
        // The key is left out for an empty url, so its presence alone tells that there is one.
        if (!m.url.empty())
            e["url"] = m.url;
        list.append(e);
    }
    return listReply("messages", std::move(list));
}

// The request is not used, so the answer does not depend on the user who asks.
CommandReply publicLibrary(Model& model, const CommandRequest&) {
    Json::Value dirs(Json::arrayValue);
    for (const PublicEntry& p : model.publicLibrary()) {
        Json::Value e(Json::objectValue);
        e["name"] = p.name;
        e["index"] = int64Value(p.index);
        e["id"] = int64Value(p.id);
        dirs.append(e);
    }
    return listReply("dirs", std::move(dirs));
}

CommandReply whiteList(Model& model, const CommandRequest& req) {
    Json::Value body(Json::objectValue);
    body["result"] = model.whiteListed(req.userId);
    return okReply(body);
}

}  // namespace

void registerModelCommands(CommandRegistry& registry, Model& model) {
    const std::pair<int, ModelHandler> table[] = {
        {1, fullTree},       {3, allDirs},     {5, timestamp},        {10, folders},
        {50, folderContent}, {1800, quota},    {3000, groupList},     {3200, quitGroup},
        {3400, renameGroup}, {4000, messages}, {8000, publicLibrary}, {28000, whiteList}};
    // The registered handlers keep a reference to the model, so it must outlive their use by the
    // registry. The local table may go, as each function pointer is copied out of it.
    registerHandlers(registry, model, table);
    registerFileCommands(registry, model);
}

}  // namespace devcloud
