// The model's state file: what is kept across restarts, loading and saving it, and the settings.

#include "ModelInternal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include "Checksum.h"
#include "Envelope.h"

namespace devcloud {

using namespace modelinternal;

// ---- state file ----------------------------------------------------------------------------------

namespace {

// Writes the model as one JSON document, reads it back, and changes the settings kept with it.
// setDataDir() points the chunk store at a directory, loads model.json if there is one, and sets
// the state path last; from then on the end of a Txn calls saveLocked(). What stateLocked()
// writes, loadLocked() must read by the same keys and array positions, so the two have to change
// together. Chunk bytes are not in the document, just their ids, sizes and digests. The methods
// ending in Locked rely on the caller holding m_mutex.
Json::Value i64(int64_t v) {
    return Json::Value(static_cast<Json::Int64>(v));
}

// Writes just the ids of the chunks, in the order of the version's list; their sizes and digests
// stand in the "chunks" array of the whole state.
Json::Value versionJson(const Version& v) {
    Json::Value j(Json::objectValue);
    j["number"] = i64(v.number);
    j["size"] = i64(v.size);
    j["md5"] = v.md5;
    j["committed"] = v.committed;
    Json::Value chunks(Json::arrayValue);
    for (int64_t id : v.chunks)
        chunks.append(i64(id));
    j["chunks"] = chunks;
    return j;
}

}  // namespace

// Leaves out what loadLocked() works out again: the used bytes of a space and its index of files
// by folder.
Json::Value Model::stateLocked() const {
    Json::Value state(Json::objectValue);
    state["nextId"] = i64(m_nextId);
    Json::Value config(Json::objectValue);
    config["defaultMaxQuotaKb"] = i64(m_config.defaultMaxQuotaKb);
    config["echoAllDeltas"] = m_config.echoAllDeltas;
    config["verifyCommit"] = m_config.verifyCommit;
    config["dedupChunks"] = m_config.dedupChunks;
    config["caseInsensitiveNames"] = m_config.caseInsensitiveNames;
    state["config"] = config;
    Json::Value spaces(Json::arrayValue);
    for (const auto& entry : m_spaces) {
        const Space& s = entry.second;
        Json::Value js(Json::objectValue);
        js["id"] = i64(s.id);
        js["team"] = s.team;
        js["name"] = s.name;
        js["stamp"] = i64(s.stamp);
        js["maxQuotaKb"] = i64(s.maxQuotaKb);
        js["recycleKb"] = i64(s.recycleKb);
        Json::Value members(Json::arrayValue);
        for (const auto& m : s.members) {
            // A pair [user id, role name]. The role goes out as text and comes back through
            // parseRole().
            Json::Value jm(Json::arrayValue);
            jm.append(i64(m.first));
            jm.append(roleName(m.second));
            members.append(jm);
        }
        js["members"] = members;
        Json::Value folders(Json::arrayValue);
        for (const auto& f : s.folders) {
            // A triple [id, parent id, name], where parent 0 is the root.
            Json::Value jf(Json::arrayValue);
            jf.append(i64(f.second.id));
            jf.append(i64(f.second.pid));
            jf.append(f.second.name);
            folders.append(jf);
        }
        js["folders"] = folders;
        Json::Value files(Json::arrayValue);
        for (const auto& f : s.files) {
            const FileNode& n = f.second;
            Json::Value jf(Json::objectValue);
            jf["id"] = i64(n.id);
            jf["dirId"] = i64(n.dirId);
            jf["fileName"] = n.fileName;
            jf["extension"] = n.extension;
            jf["current"] = i64(n.current);
            jf["pending"] = i64(n.pending);
            // Kept apart from the versions because seedLocked() counts on from it: with 3 here the
            // next version is 4, whichever versions are still listed.
            jf["lastVersion"] = i64(n.lastVersion);
            Json::Value versions(Json::arrayValue);
            for (const auto& v : n.versions)
                versions.append(versionJson(v.second));
            jf["versions"] = versions;
            files.append(jf);
        }
        js["files"] = files;
        js["extraDirs"] = s.extraDirs;
        js["extraFiles"] = s.extraFiles;
        spaces.append(js);
    }
    state["spaces"] = spaces;
    Json::Value chunks(Json::arrayValue);
    for (const auto& c : m_chunks) {
        // The positions are fixed as id, file id, size, md5, checksum, has-data; loadLocked()
        // reads them by index, so a new value belongs at the end.
        Json::Value jc(Json::arrayValue);
        jc.append(i64(c.second.id));
        jc.append(i64(c.second.fileId));
        jc.append(i64(c.second.size));
        jc.append(c.second.md5);
        jc.append(static_cast<Json::UInt>(c.second.checkSum));
        jc.append(c.second.hasData);
        chunks.append(jc);
    }
    state["chunks"] = chunks;
    Json::Value messages(Json::arrayValue);
    // The lists per user are flattened: a user with two messages gives two entries with the same
    // "userId", in their order.
    for (const auto& m : m_messages) {
        for (const Message& msg : m.second) {
            Json::Value jm(Json::objectValue);
            jm["userId"] = i64(m.first);
            jm["message"] = msg.message;
            jm["url"] = msg.url;
            jm["isSSO"] = msg.isSSO;
            messages.append(jm);
        }
    }
    state["messages"] = messages;
    Json::Value white(Json::arrayValue);
    for (int64_t id : m_whiteList)
        white.append(i64(id));
    state["whiteList"] = white;
    Json::Value library(Json::arrayValue);
    for (const PublicEntry& p : m_publicLibrary) {
        Json::Value jp(Json::objectValue);
        jp["name"] = p.name;
        jp["index"] = i64(p.index);
        jp["id"] = i64(p.id);
        library.append(jp);
    }
    state["publicLibrary"] = library;
    return state;
}

// Adds to what the model holds, so it has to start out empty. jsoncpp converts a missing value to
// 0, false or "", while one that cannot be converted throws and leaves the model half filled;
// setDataDir() then clears it.
void Model::loadLocked(const Json::Value& state) {
    m_nextId = state["nextId"].asInt64();
    const Json::Value& config = state["config"];
    m_config.defaultMaxQuotaKb = config["defaultMaxQuotaKb"].asInt64();
    m_config.echoAllDeltas = config["echoAllDeltas"].asBool();
    m_config.verifyCommit = config["verifyCommit"].asBool();
    m_config.dedupChunks = config["dedupChunks"].asBool();
    m_config.caseInsensitiveNames = config["caseInsensitiveNames"].asBool();
    for (const Json::Value& js : state["spaces"]) {
        Space s;
        s.id = js["id"].asInt64();
        s.team = js["team"].asBool();
        s.name = js["name"].asString();
        s.stamp = js["stamp"].asInt64();
        s.maxQuotaKb = js["maxQuotaKb"].asInt64();
        s.recycleKb = js["recycleKb"].asInt64();
        for (const Json::Value& jm : js["members"]) {
            Role role = Role::Member;
            // Thrown as a jsoncpp error so that setDataDir() catches it along with the conversion
            // errors and reports the file as damaged.
            if (!parseRole(jm[1].asString(), role))
                throw Json::RuntimeError("unknown role " + jm[1].asString());
            s.members[jm[0].asInt64()] = role;
        }
        for (const Json::Value& jf : js["folders"])
            s.folders[jf[0].asInt64()] = FolderNode{jf[0].asInt64(), jf[1].asInt64(), jf[2].asString()};
        for (const Json::Value& jf : js["files"]) {
            FileNode n;
            n.id = jf["id"].asInt64();
            n.dirId = jf["dirId"].asInt64();
            n.fileName = jf["fileName"].asString();
            n.extension = jf["extension"].asString();
            n.current = jf["current"].asInt64();
            n.pending = jf["pending"].asInt64();
            n.lastVersion = jf["lastVersion"].asInt64();
            for (const Json::Value& jv : jf["versions"]) {
                Version v;
                v.number = jv["number"].asInt64();
                v.size = jv["size"].asInt64();
                v.md5 = jv["md5"].asString();
                v.committed = jv["committed"].asBool();
                for (const Json::Value& id : jv["chunks"])
                    v.chunks.push_back(id.asInt64());
                n.versions[v.number] = v;
            }
            s.files[n.id] = n;
            // The index by folder is not in the state, so each file is entered again as it is
            // read.
            s.indexFile(n.id, n.dirId);
        }
        // Must follow the loop over the files, since the sum is taken from what the space holds by
        // then.
        s.used = recountUsed(s);
        s.extraDirs = js["extraDirs"].isArray() ? js["extraDirs"] : Json::Value(Json::arrayValue);
        s.extraFiles = js["extraFiles"].isArray() ? js["extraFiles"] : Json::Value(Json::arrayValue);
        m_spaces[s.id] = s;
    }
    for (const Json::Value& jc : state["chunks"]) {
        Chunk c;
        c.id = jc[0].asInt64();
        c.fileId = jc[1].asInt64();
        c.size = jc[2].asInt64();
        c.md5 = jc[3].asString();
        c.checkSum = jc[4].asUInt();
        // The stored flag is believed only if the chunk store has bytes of the recorded size. A
        // chunk noted with 4096 bytes whose stored data has 1000 is loaded as having none.
        c.hasData = jc[5].asBool() && m_store.size(c.id) == c.size;
        putChunkLocked(c);
    }
    for (const Json::Value& jm : state["messages"])
        m_messages[jm["userId"].asInt64()].push_back(
            Message{jm["message"].asString(), jm["url"].asString(), jm["isSSO"].asBool()});
    for (const Json::Value& id : state["whiteList"])
        m_whiteList.insert(id.asInt64());
    for (const Json::Value& jp : state["publicLibrary"])
        m_publicLibrary.push_back(
            PublicEntry{jp["name"].asString(), jp["index"].asInt64(), jp["id"].asInt64()});
}

// Runs at the end of a Txn, still under the lock and before its events go out. A failure is just
// logged: the operation keeps its result, and m_savedState stays old, so the next Txn tries to
// write again.
void Model::saveLocked() {
    std::string text = jsonText(stateLocked());
    // Operations that changed nothing, including refused ones, end here without touching the disk.
    if (text == m_savedState)
        return;
    const std::string temp = m_statePath + ".tmp";
    {
        // The inner block closes the stream before the file is renamed.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        // Buffered text may fail to reach the disk only now, for instance when it is full, so the
        // stream is tested after the flush.
        out.flush();
        if (!out) {
            std::cerr << "devcloud: cannot write " << temp << std::endl;
            return;
        }
    }
    // On POSIX the rename replaces the old file in one step, so an interrupted save leaves the
    // previous state readable under its name.
    if (std::rename(temp.c_str(), m_statePath.c_str()) != 0) {
        std::cerr << "devcloud: cannot replace " << m_statePath << std::endl;
        return;
    }
    m_savedState = std::move(text);
}

// Meant to be called before the model is filled. Returns false with |err| set if the directory
// cannot be used or its state cannot be read.
bool Model::setDataDir(const std::string& dir, std::string& err) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_spaces.empty() || !m_chunks.empty()) {
        err = "the model holds data already";
        return false;
    }
    // Has to come before loading, because loadLocked() asks the store for the size of the chunks.
    if (!m_store.setDir(dir + "/chunks", err))
        return false;
    const std::string path = dir + "/model.json";
    std::ifstream in(path, std::ios::binary);
    // No readable model.json is not an error: the model starts empty and the next Txn writes the
    // file.
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        Json::Value state;
        std::string parseErr;
        if (!parseJsonObject(text.str(), state, parseErr)) {
            err = path + " is damaged: " + parseErr;
            return false;
        }
        try {
            loadLocked(state);
        } catch (const Json::Exception& e) {
            // The load may have stopped anywhere, so everything it fills goes back to the initial
            // values. Unlike clear(), this leaves the chunk bytes in the store.
            m_spaces.clear();
            m_chunks.clear();
            m_fileChunks.clear();
            m_messages.clear();
            m_whiteList.clear();
            m_publicLibrary.clear();
            m_config = ModelConfig();
            m_nextId = 1001;
            err = path + " is damaged: " + e.what();
            return false;
        }
        m_savedState = text.str();
    }
    // Set only on success. After a damaged file the path stays unset, so later operations do not
    // overwrite that file.
    m_statePath = path;
    return true;
}

// A Txn copies the publisher under the lock and calls the copy after releasing it, so an operation
// that is just ending may still use the previous one.
void Model::setPublisher(Publisher publisher) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_publisher = std::move(publisher);
}

ModelConfig Model::config() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_config;
}

void Model::setConfig(const ModelConfig& config) {
    Txn t(*this);
    m_config = config;
}

// Never goes below the ids in use: if the highest is 1007, asking for 50 gives 1008 and asking for
// 5000 gives 5000. Space ids are not counted.
void Model::setNextId(int64_t next) {
    Txn t(*this);
    int64_t used = 0;
    // The maps are ordered by id, so the last key is the highest.
    if (!m_chunks.empty())
        used = m_chunks.rbegin()->first;
    for (const auto& s : m_spaces) {
        if (!s.second.folders.empty())
            used = std::max(used, s.second.folders.rbegin()->first);
        if (!s.second.files.empty())
            used = std::max(used, s.second.files.rbegin()->first);
    }
    m_nextId = std::max(next, used + 1);
}

void Model::clear() {
    Txn t(*this);
    // The bytes go first, since m_chunks is what tells which ids have any.
    for (const auto& c : m_chunks)
        if (c.second.hasData)
            m_store.remove(c.first);
    m_chunks.clear();
    m_fileChunks.clear();
    m_spaces.clear();
    m_messages.clear();
    m_whiteList.clear();
    m_publicLibrary.clear();
    m_config = ModelConfig();
    // Ids start over at the same number as after a failed load, so a reset model hands out the
    // same ids again. The publisher and the state path stay in place.
    m_nextId = 1001;
    // Drops events not yet sent, so the end of this Txn publishes none.
    m_events.clear();
}

}  // namespace devcloud
