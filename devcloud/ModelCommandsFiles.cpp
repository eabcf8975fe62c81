// Model commands of files: registration of a new file (100) and of a new content (500), commit and the
// file changes (700), abandon (710), and file state and chunk table (1000).

#include "ModelCommandsSupport.h"

namespace devcloud {
namespace modelcmd {

namespace {

bool parseChunks(const Json::Value& file, std::vector<ChunkEntry>& out, std::string& error) {
    out.clear();
    // A missing list counts as an empty one and is no error here. A "chunks" that is present but
    // null is refused by the next check.
    if (!file.isMember("chunks"))
        return true;
    const Json::Value& list = file["chunks"];
    if (!list.isArray()) {
        error = "\"chunks\" is not a list";
        return false;
    }
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const std::string where = "chunk entry " + std::to_string(i) + ": ";
        if (!list[i].isObject()) {
            error = where + "not an object";
            return false;
        }
        Fields f(list[i], where);
        ChunkEntry e;
        e.operation = f.int32("operation", true).value_or(0);
        // Which fields are required depends on the operation: 1 needs index, checkSum, md5, size,
        // pre and next; 2 needs just the id; any other number needs id, pre and next. So operation
        // 2 with id 7 is complete, while operation 3 with id 7 is refused for its missing "pre".
        // The number itself is not limited here; addFile() does that for its own case.
        const bool isNew = e.operation == 1;
        const bool links = e.operation != 2;
        if (isNew) {
            e.index = f.int64("index", true).value_or(-1);
        } else {
            e.id = f.int64("id", true).value_or(-1);
            // Read for its type check alone: an index that is not an integer refuses the entry, a
            // proper one is dropped.
            f.int64("index", false);
        }
        // For entries that are not new, a missing checkSum, md5 or size turns into 0 or empty
        // text, which later code cannot tell from the same value sent by the client.
        e.checkSum = f.uint32("checkSum", isNew).value_or(0);
        e.md5 = f.text("md5", isNew).value_or(std::string());
        e.size = f.int64("size", isNew).value_or(0);
        // When not sent, a new chunk counts as needing its bytes and any other chunk does not.
        e.needUpload = f.flag("needUpload", false).value_or(isNew);
        // -1 stands for a link that was not sent, which passes for operation 2 alone.
        e.pre = f.int64("pre", links).value_or(-1);
        e.generPre = f.flag("generPre", false).value_or(false);
        e.next = f.int64("next", links).value_or(-1);
        e.generNext = f.flag("generNext", false).value_or(false);
        // One check is enough for all the reads above: Fields keeps its first error and answers
        // later reads with nothing, and the entry with its fallback values is dropped here.
        if (!f.ok()) {
            error = f.error();
            return false;
        }
        out.push_back(e);
    }
    return true;
}

Json::Value chunkReply(const ChunkReply& c) {
    Json::Value v(Json::objectValue);
    v["id"] = int64Value(c.id);
    v["md5"] = c.md5;
    // Kept unsigned, so a checksum such as 4000000000 is written as that number and not as a
    // negative one.
    v["checkSum"] = static_cast<Json::UInt>(c.checkSum);
    v["size"] = int64Value(c.size);
    v["needUpload"] = c.needUpload;
    v["operation"] = c.operation;
    v["pre"] = int64Value(c.pre);
    // Constant in replies, like generNext below, whatever flags the request carried.
    v["generPre"] = false;
    v["next"] = int64Value(c.next);
    v["generNext"] = false;
    return v;
}

Json::Value chunkList(const std::vector<ChunkReply>& chunks) {
    Json::Value list(Json::arrayValue);
    for (const ChunkReply& c : chunks)
        list.append(chunkReply(c));
    return list;
}

// Registers an upload with |registerUpload| (Status(int64_t space, Registration&)) in the user's
// space and answers with the version the upload makes and the service's chunk entries, and with the
// file id when |withFileId|.
template <typename RegisterUpload>
CommandReply registration(Model& model, const CommandRequest& req, bool withFileId,
                          RegisterUpload registerUpload) {
    int64_t space = 0;
    // Both kinds of upload ask for write access, and the check yields the space that
    // registerUpload needs, so it must run first.
    if (auto refused = refuseAccess(model, req, true, space))
        return *refused;
    Registration reg;
    Status st = registerUpload(space, reg);
    // The model's own error code is passed on here, unlike the request errors found earlier, which
    // go out as kErrBadRequest.
    if (!st.ok())
        return failReply(req.command, st);
    Json::Value out(Json::objectValue);
    // A new file learns its id from this reply; for a new content the client has named the id
    // itself.
    if (withFileId)
        out["id"] = int64Value(reg.fileId);
    // The client sends this number back as "updateVersion", to commit the upload with command 700
    // or to give it up with 710.
    out["updateVersion"] = int64Value(reg.version);
    out["chunks"] = chunkList(reg.chunks);
    Json::Value files(Json::arrayValue);
    files.append(out);
    return listReply("files", std::move(files));
}

// Command 100: a new file with its chunk list; the reply names the file, the version the upload makes
// and the service's chunk entries, one per request entry in request order.
CommandReply addFile(Model& model, const CommandRequest& req) {
    std::string error;
    const Json::Value* listed = oneEntry(req, "files", "file", error);
    if (!listed)
        return badRequest(req.command, error);
    const Json::Value& entry = *listed;
    Fields f(entry);
    NewFile file;
    // Without a "dirId" the file goes to folder 0, the top level.
    file.dirId = f.int64("dirId", false).value_or(0);
    file.md5 = f.text("md5", true).value_or(std::string());
    file.fileName = f.text("fileName", true).value_or(std::string());
    file.extension = f.text("extension", false).value_or(std::string());
    file.size = f.int64("size", true).value_or(0);
    // Must come before the values are used: until here a missing md5, name or size is hidden
    // behind an empty text or 0.
    if (!f.ok())
        return badRequest(req.command, f.error());
    if (!parseChunks(entry, file.chunks, error))
        return badRequest(req.command, error);
    // The other operations name a chunk by an existing id, and a new file has none yet. An empty
    // list passes this loop and is left to the model.
    for (const ChunkEntry& c : file.chunks)
        if (c.operation != 1)
            return badRequest(req.command, "a new file has new chunks only");
    // The lambda captures the local file by reference, which holds because registration() calls it
    // before returning and does not keep it.
    return registration(model, req, true,
                        [&](int64_t space, Registration& reg) { return model.addFile(space, file, reg); });
}

// Command 500: a new content of a file as a delta list against its current version.
CommandReply newContent(Model& model, const CommandRequest& req) {
    std::string error;
    const Json::Value* listed = oneEntry(req, "files", "file", error);
    if (!listed)
        return badRequest(req.command, error);
    const Json::Value& entry = *listed;
    Fields f(entry);
    NewContent content;
    content.fileId = f.int64("id", true).value_or(0);
    content.md5 = f.text("md5", true).value_or(std::string());
    content.size = f.int64("size", true).value_or(0);
    content.version = f.int64("version", true).value_or(0);
    if (!f.ok())
        return badRequest(req.command, f.error());
    // Unlike in addFile(), the operations are not narrowed down afterwards; whatever parseChunks()
    // accepts goes to the model.
    if (!parseChunks(entry, content.chunks, error))
        return badRequest(req.command, error);
    // No file id in the reply, as the request has named it.
    return registration(model, req, false, [&](int64_t space, Registration& reg) {
        return model.newContent(space, content, reg);
    });
}

// Command 700: an entry with "operation" changes a file (1 move, 2 rename, 4 remove); one with
// "updateVersion" commits a registered version.
CommandReply changeFiles(Model& model, const CommandRequest& req) {
    EntryList entries;
    std::string error;
    if (!entryList(requestJson(req), "files", entries, error))
        return badRequest(req.command, error);
    std::vector<FileOp> ops;
    // All entries are turned into ops before access is checked or the model is called, so a
    // malformed last entry leaves the earlier ones undone.
    for (size_t i = 0; i < entries.size(); ++i) {
        Fields f(entries[i], "entry " + std::to_string(i) + ": ");
        FileOp op;
        op.id = f.int64("id", true).value_or(0);
        // The presence of "operation" decides the kind. An entry that also carries "updateVersion"
        // is still a change, and that number is not read.
        if (entries[i].get().isMember("operation")) {
            const int operation = f.int32("operation", true).value_or(0);
            const std::optional<int64_t> version = f.int64("version", false);
            op.version = version.value_or(0);
            // Remembers whether a version was sent, since 0 in op.version can mean either a sent 0
            // or none.
            op.checkVersion = version.has_value();
            // Checked for its type and otherwise unused.
            f.flag("direct", false);
            if (operation == 1) {
                op.kind = FileOp::Kind::Move;
                // Stays optional, so a move without a target folder reaches the model as such and
                // is not turned into folder 0.
                op.dirId = f.int64("dirId", false);
            } else if (operation == 2) {
                op.kind = FileOp::Kind::Rename;
                op.fileName = f.text("fileName", true).value_or(std::string());
                // A rename without "extension" hands over an empty one; the file's present
                // extension is not looked up here.
                op.extension = f.text("extension", false).value_or(std::string());
            } else if (operation == 4) {
                op.kind = FileOp::Kind::Remove;
            } else if (f.ok()) {
                return badRequest(req.command, "entry " + std::to_string(i) + ": unknown operation " +
                                                   std::to_string(operation));
            }
        } else {
            op.kind = FileOp::Kind::Commit;
            op.version = f.int64("updateVersion", true).value_or(0);
            op.size = f.int64("size", true).value_or(0);
        }
        if (!f.ok())
            return badRequest(req.command, f.error());
        ops.push_back(op);
    }
    int64_t space = 0;
    if (auto refused = refuseAccess(model, req, true, space))
        return *refused;
    // The ops go to the model in one call and one status covers them all, unlike in abandon(),
    // which makes one call per target.
    Status st = model.fileOps(space, ops);
    if (!st.ok())
        return failReply(req.command, st);
    Json::Value files(Json::arrayValue);
    // fileOps() returns just a status, so the reply repeats the requested ids, in request order.
    for (const FileOp& op : ops) {
        Json::Value e(Json::objectValue);
        e["id"] = int64Value(op.id);
        files.append(e);
    }
    return listReply("files", std::move(files));
}

// Command 710: abandons registered versions that were never committed.
CommandReply abandon(Model& model, const CommandRequest& req) {
    EntryList entries;
    std::string error;
    if (!entryList(requestJson(req), "files", entries, error))
        return badRequest(req.command, error);
    std::vector<std::pair<int64_t, int64_t>> targets;
    for (size_t i = 0; i < entries.size(); ++i) {
        Fields f(entries[i], "entry " + std::to_string(i) + ": ");
        std::optional<int64_t> id = f.int64("id", true);
        std::optional<int64_t> version = f.int64("updateVersion", true);
        if (!f.ok())
            return badRequest(req.command, f.error());
        // Both values are present here, as a missing or mistyped one has failed the check above.
        targets.emplace_back(*id, *version);
    }
    int64_t space = 0;
    if (auto refused = refuseAccess(model, req, true, space))
        return *refused;
    Json::Value files(Json::arrayValue);
    // Targets are taken one at a time in request order. With three targets and a failure at the
    // second, the third is not tried, the reply carries just the error, and the first is not put
    // back here.
    for (const auto& t : targets) {
        const Status st = model.abandon(space, t.first, t.second);
        if (!st.ok())
            return failReply(req.command, st);
        Json::Value e(Json::objectValue);
        e["id"] = int64Value(t.first);
        files.append(e);
    }
    return listReply("files", std::move(files));
}

Json::Value infoEntry(const FileInfo& info) {
    Json::Value e(Json::objectValue);
    // The outcome of a lookup travels inside its entry, so the handler can go on to the next entry
    // instead of refusing the whole request.
    e["suc"] = info.suc;
    e["id"] = int64Value(info.id);
    e["version"] = int64Value(info.version);
    e["size"] = int64Value(info.size);
    e["md5"] = info.md5;
    return e;
}

// Command 1000: file state by id (operation 1) or by path (4), chunk table of a version (3). One reply
// entry per request entry.
CommandReply fileState(Model& model, const CommandRequest& req) {
    EntryList entries;
    std::string error;
    if (!entryList(requestJson(req), "files", entries, error))
        return badRequest(req.command, error);
    // Access comes before the entries are read, because the loop below reads and answers each one
    // in the same pass. A malformed entry drops the answers gathered before it; as the command
    // asks for read access only, there is no change to undo.
    int64_t space = 0;
    if (auto refused = refuseAccess(model, req, false, space))
        return *refused;
    Json::Value files(Json::arrayValue);
    for (size_t i = 0; i < entries.size(); ++i) {
        Fields f(entries[i], "entry " + std::to_string(i) + ": ");
        const int operation = f.int32("operation", true).value_or(0);
        if (operation == 1) {
            std::optional<int64_t> id = f.int64("id", true);
            if (!f.ok())
                return badRequest(req.command, f.error());
            files.append(infoEntry(model.fileById(space, *id)));
        } else if (operation == 4) {
            std::optional<std::string> path = f.text("fileName", true);
            if (!f.ok())
                return badRequest(req.command, f.error());
            files.append(infoEntry(model.fileByPath(space, *path)));
        } else if (operation == 3) {
            std::optional<int64_t> id = f.int64("id", true);
            std::optional<int64_t> version = f.int64("version", true);
            if (!f.ok())
                return badRequest(req.command, f.error());
            // Starts as the version asked for and is handed to chunkTable(); the reply reports
            // what it holds after that call.
            int64_t answered = *version;
            bool suc = false;
            std::vector<Chunk> chunks;
            model.chunkTable(space, *id, answered, suc, chunks);
            Json::Value e(Json::objectValue);
            e["suc"] = suc;
            e["id"] = int64Value(*id);
            // Without success the version is given as 0, so the number asked for is not echoed as
            // if it had been found.
            e["version"] = int64Value(suc ? answered : 0);
            Json::Value list(Json::arrayValue);
            for (const Chunk& c : chunks) {
                Json::Value jc(Json::objectValue);
                jc["id"] = int64Value(c.id);
                jc["size"] = int64Value(c.size);
                jc["md5"] = c.md5;
                jc["checkSum"] = static_cast<Json::UInt>(c.checkSum);
                list.append(jc);
            }
            e["chunks"] = list;
            files.append(e);
        } else {
            // The field error goes first: a missing operation reads as 0 and would otherwise be
            // reported as an unknown operation 0.
            if (!f.ok())
                return badRequest(req.command, f.error());
            return badRequest(req.command, "entry " + std::to_string(i) + ": unknown operation " +
                                               std::to_string(operation));
        }
    }
    return listReply("files", std::move(files));
}

}  // namespace

void registerFileCommands(CommandRegistry& registry, Model& model) {
    // The array's length is deduced by registerHandlers(), so a new command needs just a new pair
    // here. Its handler must have the ModelHandler signature.
    const std::pair<int, ModelHandler> table[] = {
        {100, addFile}, {500, newContent}, {700, changeFiles}, {710, abandon}, {1000, fileState}};
    registerHandlers(registry, model, table);
}

}  // namespace modelcmd
}  // namespace devcloud
