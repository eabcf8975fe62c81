/*
 * Stores the bytes of one registered chunk or streams them back. Both handlers pass the same gates
 * in the same order (access, shape of the JSON, registration in the model), and the first that
 * fails decides the reply. Upload then compares lengths, lets the model store the bytes and writes
 * to the journal only after that succeeded. Download opens a reader on the chunk store and returns
 * a reply whose callback pulls the bytes from it piece by piece.
 */
#include "ChunkCommands.h"

#include "ChunkStore.h"
#include "Commands.h"
#include "Envelope.h"
#include "Journal.h"
#include "Model.h"
#include "ModelCommandsSupport.h"

#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>

namespace devcloud {

namespace {

using modelcmd::failReply;
using modelcmd::refuseAccess;

const char* const kErrSize = "-120";     // the chunk's size or digest differs from its registration
const char* const kErrStorage = "-130";  // the bytes cannot be stored or read

// Chunk bytes are handed to the socket in pieces of this size.
constexpr size_t kPiece = 64 * 1024;

struct ChunkRef {
    int64_t fileId = 0;
    int64_t chunkId = 0;
    int64_t size = -1;  // upload only
};

// Checked before each asInt64(), which throws in JsonCpp when the value does not fit. A number
// beyond 64 bits is therefore refused as a bad request instead of raising an exception.
bool isInteger(const Json::Value& v) {
    return v.isInt64() && !v.isBool();
}

// {"command":C,"files":[{"chunks":[{"id":…[,"size":…]}],"id":…}]}: exactly one file with one chunk.
bool parseChunkRequest(const CommandRequest& req, bool withSize, ChunkRef& ref, std::string& err) {
    if (!req.envelope || !req.envelope->json.isObject()) {
        err = "the request carries no JSON object";
        return false;
    }
    const Json::Value& json = req.envelope->json;
    // "command" may be left out, but when present it must equal the header's command: a body
    // saying 1200 under a header saying 300 is refused.
    if (json.isMember("command") &&
        (!isInteger(json["command"]) || json["command"].asInt64() != req.command)) {
        err = "\"command\" differs from the header \"t\"";
        return false;
    }
    // On a const value JsonCpp answers a missing member with a null value and inserts nothing, so
    // an absent "files" simply fails the isArray() test.
    const Json::Value& files = json["files"];
    if (!files.isArray() || files.size() != 1 || !files[0].isObject()) {
        err = "\"files\" must be a list of one object";
        return false;
    }
    const Json::Value& file = files[0];
    const Json::Value& chunks = file["chunks"];
    // The order matters: the size is tested before chunks[0] is used, and files[0] was found to be
    // an object before its members are looked up by name.
    if (!isInteger(file["id"]) || !chunks.isArray() || chunks.size() != 1 || !chunks[0].isObject()) {
        err = "the file needs an integer \"id\" and \"chunks\", a list of one object";
        return false;
    }
    const Json::Value& chunk = chunks[0];
    if (!isInteger(chunk["id"]) || (withSize && (!isInteger(chunk["size"]) || chunk["size"].asInt64() < 0))) {
        err =
            withSize ? "the chunk needs an integer \"id\" and \"size\"" : "the chunk needs an integer \"id\"";
        return false;
    }
    // Written only after every check has passed, so a refused request leaves ref as it was.
    ref.fileId = file["id"].asInt64();
    ref.chunkId = chunk["id"].asInt64();
    if (withSize)
        ref.size = chunk["size"].asInt64();
    return true;
}

// The first part of that name wins. The pointer leads into env.parts, so it must not be used after
// the envelope is gone.
const Part* findPart(const Envelope& env, const char* name) {
    for (const Part& p : env.parts)
        if (p.name == name)
            return &p;
    return nullptr;
}

std::string chunkName(const ChunkRef& ref) {
    return "chunk " + std::to_string(ref.chunkId) + " of file " + std::to_string(ref.fileId);
}

CommandReply upload(Model& model, Journal& journal, const CommandRequest& req) {
    int64_t space = 0;
    if (auto refused = refuseAccess(model, req, true, space))
        return *refused;
    ChunkRef ref;
    std::string err;
    if (!parseChunkRequest(req, true, ref, err))
        return failReply(req.command, Status::fail(kErrBadRequest, err));
    // Dereferencing the envelope relies on parseChunkRequest having refused a null one above.
    const Part* media = findPart(*req.envelope, "media");
    if (!media || req.envelope->form != Envelope::Form::Multipart)
        return failReply(req.command,
                         Status::fail(kErrBadRequest, "the chunk bytes (part \"media\") are missing"));
    // A copy taken before the bytes are stored, so its hasData still tells at the end whether the
    // chunk was held before this upload.
    Chunk registered;
    int64_t version = 0;
    if (!findRegisteredChunk(model, space, ref.fileId, ref.chunkId, registered, &version))
        return failReply(req.command, Status::fail(kErrBadRequest, chunkName(ref) + " is not registered"));
    const int64_t got = static_cast<int64_t>(media->data.size());
    // Three lengths must agree: the bytes received, the announced "size" and the registered size.
    // 100 bytes sent with "size" 100 for a chunk registered with 120 end in kErrSize.
    if (got != ref.size || got != registered.size)
        return failReply(req.command,
                         Status::fail(kErrSize, chunkName(ref) + ": " + std::to_string(got) +
                                                    " bytes sent, \"size\" " + std::to_string(ref.size) +
                                                    ", registered " + std::to_string(registered.size)));
    // The model checks the digest and keeps the bytes; a chunk it holds already is simply stored again.
    Status st = model.putChunkData(space, ref.fileId, ref.chunkId, media->data);
    if (!st.ok()) {
        if (st.e == kErrBadRequest)  // registered a moment ago: the bytes could not be written
            st = Status::fail(kErrStorage, st.reason);
        return failReply(req.command, st);
    }
    journal.countBytes("chunkIn", got);
    Json::Value entry(Json::objectValue);
    entry["space"] = static_cast<Json::Int64>(space);
    entry["file"] = static_cast<Json::Int64>(ref.fileId);
    entry["version"] = static_cast<Json::Int64>(version);
    entry["chunk"] = static_cast<Json::Int64>(ref.chunkId);
    entry["size"] = static_cast<Json::Int64>(got);
    entry["md5"] = registered.md5;
    journal.recordChunkUpload(std::move(entry), registered.hasData);
    return CommandReply();
}

CommandReply download(Model& model, Journal& journal, const CommandRequest& req) {
    int64_t space = 0;
    if (auto refused = refuseAccess(model, req, false, space))
        return *refused;
    ChunkRef ref;
    std::string err;
    if (!parseChunkRequest(req, false, ref, err))
        return failReply(req.command, Status::fail(kErrBadRequest, err));
    Chunk registered;
    if (!findRegisteredChunk(model, space, ref.fileId, ref.chunkId, registered))
        return failReply(req.command, Status::fail(kErrBadRequest, "no " + chunkName(ref)));
    // The bytes are streamed from the open file: a chunk replaced or dropped meanwhile does not change
    // what this reply sends.
    std::shared_ptr<ChunkReader> reader = registered.hasData ? model.chunkStore().open(ref.chunkId) : nullptr;
    // A chunk registered without bytes, one that cannot be opened and one whose stored length
    // differs from the registration all get the same storage error.
    if (!reader || reader->size() != registered.size)
        return failReply(req.command,
                         Status::fail(kErrStorage, "the bytes of " + chunkName(ref) + " are not here"));

    CommandReply reply;
    reply.body.clear();
    reply.contentType = "application/octet-stream";
    reply.stream = std::make_shared<ReplyStream>();
    reply.stream->size = reader->size();
    // The lambda holds its own reference to the reader, which keeps the chunk open after this
    // function returns. With a large enough buffer, a chunk of 150000 bytes goes out as 65536,
    // 65536 and 18928 bytes.
    reply.stream->read = [reader, &journal](int64_t offset, char* buf, size_t len) -> int64_t {
        const int64_t n = reader->read(offset, buf, std::min(len, kPiece));
        if (n > 0)
            journal.countBytes("chunkOut", n);
        // The reader reports the end of the chunk as 0, which becomes -1 here too. The caller must
        // therefore stop after stream->size bytes and not read on to find the end.
        return n > 0 ? n : -1;
    };
    return reply;
}

}  // namespace

bool findRegisteredChunk(const Model& model, int64_t space, int64_t fileId, int64_t chunkId, Chunk& out,
                         int64_t* foundVersion) {
    // The local variable lets callers leave foundVersion null, as download does; *foundVersion is
    // written only when the chunk was found.
    int64_t version = 0;
    if (!model.chunkOfFile(space, fileId, chunkId, out, version))
        return false;
    if (foundVersion)
        *foundVersion = version;
    return true;
}

// The handlers capture the model and the journal by reference and run on later requests, so both
// must live as long as the registry can call them.
void registerChunkCommands(CommandRegistry& registry, Model& model, Journal& journal) {
    CommandSpec up;
    up.handler = [&model, &journal](const CommandRequest& req) { return upload(model, journal, req); };
    up.bulk = true;
    registry.add(300, up);
    CommandSpec down;
    down.handler = [&model, &journal](const CommandRequest& req) { return download(model, journal, req); };
    down.bulk = true;
    registry.add(1200, down);
}

}  // namespace devcloud
