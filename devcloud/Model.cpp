#include "Model.h"

#include "Checksum.h"
#include "Envelope.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace devcloud {

const char* const kErrBadRequest = "1";
const char* const kErrQuota = "-80";
const char* const kErrNotAllowed = "-500";
const char* const kErrNoSuchSpace = "-600";

namespace {

const char* const kErrChunk = "-120";

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t kbOf(int64_t bytes) {
    return (bytes + 1023) / 1024;
}

std::vector<std::string> pathComponents(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > start)
            parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

bool sameLow32(int64_t a, int64_t b) {
    return static_cast<uint32_t>(a) == static_cast<uint32_t>(b);
}

std::string idText(int64_t id) {
    return std::to_string(id);
}

}  // namespace

const char* roleName(Role role) {
    switch (role) {
        case Role::Owner:
            return "owner";
        case Role::Member:
            return "member";
        case Role::Reader:
            return "reader";
    }
    return "member";
}

bool parseRole(const std::string& text, Role& role) {
    if (text == "owner")
        role = Role::Owner;
    else if (text == "member")
        role = Role::Member;
    else if (text == "reader")
        role = Role::Reader;
    else
        return false;
    return true;
}

void splitFileName(const std::string& full, std::string& name, std::string& extension) {
    size_t dot = full.rfind('.');
    if (dot == std::string::npos) {
        name = full;
        extension.clear();
    } else {
        name = full.substr(0, dot);
        extension = full.substr(dot + 1);
    }
}

bool isValidName(const std::string& name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0')
            return false;
    return true;
}

const Version* FileNode::currentVersion() const {
    if (!current)
        return nullptr;
    auto it = versions.find(current);
    return it == versions.end() ? nullptr : &it->second;
}

// Holds the model's lock for one operation; publishes the collected events after releasing it.
class Model::Txn {
public:
    explicit Txn(Model& model) : m_model(model), m_lock(model.m_mutex) {}
    ~Txn() {
        if (!m_model.m_statePath.empty())
            m_model.saveLocked();
        std::vector<Event> events;
        events.swap(m_model.m_events);
        Publisher publisher = m_model.m_publisher;
        m_lock.unlock();
        if (publisher)
            for (const Event& e : events)
                publisher(e.item, e.target);
    }
    Txn(const Txn&) = delete;
    Txn& operator=(const Txn&) = delete;

private:
    Model& m_model;
    std::unique_lock<std::mutex> m_lock;
};

Model::Model(std::string dataDir) : m_store(std::move(dataDir)) {}

Model::~Model() = default;

// ---- state file ----------------------------------------------------------------------------------

namespace {

Json::Value i64(int64_t v) {
    return Json::Value(static_cast<Json::Int64>(v));
}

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

Json::Value Model::stateLocked() const {
    Json::Value state(Json::objectValue);
    state["nextId"] = i64(m_nextId);
    Json::Value config(Json::objectValue);
    config["defaultMaxQuotaKb"] = i64(m_config.defaultMaxQuotaKb);
    config["echoAllDeltas"] = m_config.echoAllDeltas;
    config["verifyCommit"] = m_config.verifyCommit;
    config["dedupChunks"] = m_config.dedupChunks;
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
            Json::Value jm(Json::arrayValue);
            jm.append(i64(m.first));
            jm.append(roleName(m.second));
            members.append(jm);
        }
        js["members"] = members;
        Json::Value folders(Json::arrayValue);
        for (const auto& f : s.folders) {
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

void Model::loadLocked(const Json::Value& state) {
    m_nextId = state["nextId"].asInt64();
    const Json::Value& config = state["config"];
    m_config.defaultMaxQuotaKb = config["defaultMaxQuotaKb"].asInt64();
    m_config.echoAllDeltas = config["echoAllDeltas"].asBool();
    m_config.verifyCommit = config["verifyCommit"].asBool();
    m_config.dedupChunks = config["dedupChunks"].asBool();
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
        }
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
        c.hasData = jc[5].asBool() && m_store.size(c.id) == c.size;
        m_chunks[c.id] = c;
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

void Model::saveLocked() {
    std::string text = jsonText(stateLocked());
    if (text == m_savedState)
        return;
    const std::string temp = m_statePath + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            std::cerr << "devcloud: cannot write " << temp << std::endl;
            return;
        }
    }
    if (std::rename(temp.c_str(), m_statePath.c_str()) != 0) {
        std::cerr << "devcloud: cannot replace " << m_statePath << std::endl;
        return;
    }
    m_savedState = std::move(text);
}

bool Model::setDataDir(const std::string& dir, std::string& err) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_spaces.empty() || !m_chunks.empty()) {
        err = "the model holds data already";
        return false;
    }
    if (!m_store.setDir(dir + "/chunks", err))
        return false;
    const std::string path = dir + "/model.json";
    std::ifstream in(path, std::ios::binary);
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
            m_spaces.clear();
            m_chunks.clear();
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
    m_statePath = path;
    return true;
}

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

void Model::setNextId(int64_t next) {
    Txn t(*this);
    int64_t used = 0;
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
    for (const auto& c : m_chunks)
        if (c.second.hasData)
            m_store.remove(c.first);
    m_chunks.clear();
    m_spaces.clear();
    m_messages.clear();
    m_whiteList.clear();
    m_publicLibrary.clear();
    m_config = ModelConfig();
    m_nextId = 1001;
    m_events.clear();
}

// ---- internals -----------------------------------------------------------------------------------

Space* Model::spaceLocked(int64_t id) {
    auto it = m_spaces.find(id);
    return it == m_spaces.end() ? nullptr : &it->second;
}

const Space* Model::spaceLocked(int64_t id) const {
    auto it = m_spaces.find(id);
    return it == m_spaces.end() ? nullptr : &it->second;
}

Space& Model::personalLocked(int64_t userId) {
    auto it = m_spaces.find(userId);
    if (it != m_spaces.end())
        return it->second;
    Space& s = m_spaces[userId];
    s.id = userId;
    s.stamp = nowMs();
    s.maxQuotaKb = m_config.defaultMaxQuotaKb;
    return s;
}

void Model::touchLocked(Space& space) {
    space.stamp = std::max(nowMs(), space.stamp + 1);
    Json::Value item(Json::objectValue);
    item["type"] = 2;
    item["cid"] = static_cast<Json::Int64>(space.id);
    for (const Event& e : m_events)
        if (e.target == 0 && e.item == item)
            return;
    m_events.push_back(Event{item, 0});
}

void Model::teamsChangedLocked(const Space& team, const std::set<int64_t>& alsoNotify) {
    std::set<int64_t> users = alsoNotify;
    for (const auto& m : team.members)
        users.insert(m.first);
    Json::Value item(Json::objectValue);
    item["type"] = 4;
    for (int64_t user : users) {
        bool known = false;
        for (const Event& e : m_events)
            known = known || (e.target == user && e.item == item);
        if (!known)
            m_events.push_back(Event{item, user});
    }
}

int64_t Model::usedBytesLocked(const Space& space) const {
    int64_t used = 0;
    for (const auto& f : space.files)
        if (const Version* v = f.second.currentVersion())
            used += v->size;
    return used;
}

std::optional<int64_t> Model::folderByPathLocked(const Space& space, const std::string& path) const {
    int64_t current = 0;
    for (const std::string& part : pathComponents(path)) {
        bool found = false;
        for (const auto& f : space.folders) {
            if (f.second.pid == current && f.second.name == part) {
                current = f.first;
                found = true;
                break;
            }
        }
        if (!found)
            return std::nullopt;
    }
    return current;
}

const FileNode* Model::fileByPathLocked(const Space& space, const std::string& path) const {
    std::vector<std::string> parts = pathComponents(path);
    if (parts.empty())
        return nullptr;
    std::string name = parts.back();
    parts.pop_back();
    int64_t dirId = 0;
    if (!parts.empty()) {
        std::string parent;
        for (const std::string& p : parts)
            parent += "/" + p;
        std::optional<int64_t> folder = folderByPathLocked(space, parent);
        if (!folder)
            return nullptr;
        dirId = *folder;
    }
    for (const auto& f : space.files)
        if (f.second.dirId == dirId && f.second.current && f.second.fullName() == name)
            return &f.second;
    return nullptr;
}

bool Model::nameTakenLocked(const Space& space, int64_t dirId, const std::string& name, int64_t exceptFolder,
                            int64_t exceptFile) const {
    for (const auto& f : space.folders)
        if (f.first != exceptFolder && f.second.pid == dirId && f.second.name == name)
            return true;
    for (const auto& f : space.files)
        if (f.first != exceptFile && f.second.dirId == dirId && f.second.fullName() == name)
            return true;
    return false;
}

bool Model::writeChunkLocked(int64_t chunkId, const char* data, size_t size) {
    std::string err;
    return m_store.put(chunkId, data, size, err);
}

bool Model::readChunkLocked(int64_t chunkId, std::string& data) const {
    auto it = m_chunks.find(chunkId);
    if (it == m_chunks.end() || !it->second.hasData)
        return false;
    return m_store.get(chunkId, data) && static_cast<int64_t>(data.size()) == it->second.size;
}

bool Model::copyHeldBytesLocked(const Space& space, const Chunk& chunk) {
    for (const auto& c : m_chunks) {
        if (!c.second.hasData || c.second.size != chunk.size || c.second.md5 != chunk.md5 ||
            !space.files.count(c.second.fileId))
            continue;
        std::string data;
        if (readChunkLocked(c.first, data) && md5Hex(data.data(), data.size()) == chunk.md5)
            return writeChunkLocked(chunk.id, data.data(), data.size());
    }
    return false;
}

void Model::dropVersionLocked(FileNode& file, int64_t number) {
    file.versions.erase(number);
    if (file.pending == number)
        file.pending = 0;
    if (file.current == number)
        file.current = 0;
}

void Model::collectChunksLocked(int64_t fileId, const FileNode* file) {
    std::set<int64_t> used;
    if (file)
        for (const auto& v : file->versions)
            used.insert(v.second.chunks.begin(), v.second.chunks.end());
    for (auto it = m_chunks.begin(); it != m_chunks.end();) {
        if (it->second.fileId == fileId && !used.count(it->first)) {
            if (it->second.hasData)
                m_store.remove(it->first);
            it = m_chunks.erase(it);
        } else {
            ++it;
        }
    }
}

void Model::dropFileLocked(Space& space, int64_t fileId) {
    space.files.erase(fileId);
    collectChunksLocked(fileId, nullptr);
}

// ---- access --------------------------------------------------------------------------------------

Status Model::access(int64_t userId, std::optional<int64_t> tuid, bool write, int64_t& space) {
    Txn t(*this);
    const int64_t id = tuid && *tuid != 0 ? *tuid : userId;
    if (id == userId) {
        personalLocked(userId);
        space = id;
        return Status();
    }
    const Space* s = spaceLocked(id);
    if (!s)
        return Status::fail(kErrNoSuchSpace, "no space " + idText(id));
    if (!s->team)
        return Status::fail(kErrNotAllowed, "space " + idText(id) + " is another user's");
    auto m = s->members.find(userId);
    if (m == s->members.end())
        return Status::fail(kErrNotAllowed, "user " + idText(userId) + " is no member of " + idText(id));
    if (write && m->second == Role::Reader)
        return Status::fail(kErrNotAllowed, "a reader may not change team area " + idText(id));
    space = id;
    return Status();
}

bool Model::withSpace(int64_t space, const std::function<void(const Space&)>& fn) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Space* s = spaceLocked(space);
    if (!s)
        return false;
    fn(*s);
    return true;
}

void Model::withUserSpaces(int64_t userId, const std::function<void(const Space&)>& fn) {
    Txn t(*this);
    fn(personalLocked(userId));
    for (const auto& s : m_spaces)
        if (s.second.team && s.second.members.count(userId))
            fn(s.second);
}

// ---- commands ------------------------------------------------------------------------------------

int64_t Model::stamp(int64_t space) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Space* s = spaceLocked(space);
    return s ? s->stamp : 0;
}

Status Model::folderOps(int64_t space, const std::vector<FolderOp>& ops, std::vector<FolderResult>& results) {
    Txn t(*this);
    Space* s = spaceLocked(space);
    if (!s)
        return Status::fail(kErrNoSuchSpace, "no space " + idText(space));
    // The whole request applies or nothing does: work on a copy.
    Space work = *s;
    std::map<int64_t, int64_t> indexes;  // batch "index" -> new folder id (0: given twice)
    std::vector<int64_t> removedFiles;
    bool changed = false;
    results.clear();
    for (size_t i = 0; i < ops.size(); ++i) {
        const FolderOp& op = ops[i];
        const std::string at = "entry " + std::to_string(i) + ": ";
        FolderResult r;
        switch (op.operation) {
            case 1: {
                if (!op.name || !isValidName(*op.name))
                    return Status::fail(kErrBadRequest, at + "invalid folder name");
                int64_t parent = 0;
                if (op.pid && *op.pid != 0) {
                    auto idx = indexes.find(*op.pid);
                    if (idx != indexes.end() && idx->second == 0)
                        return Status::fail(kErrBadRequest, at + "parent index " + idText(*op.pid) +
                                                                " names several entries");
                    if (idx != indexes.end())
                        parent = idx->second;
                    else if (work.folders.count(*op.pid))
                        parent = *op.pid;
                    else
                        return Status::fail(kErrBadRequest, at + "unknown parent folder " + idText(*op.pid));
                }
                r.pid = parent;
                r.suc = true;
                for (const auto& f : work.folders)
                    if (f.second.pid == parent && f.second.name == *op.name)
                        r.id = f.first;
                if (!r.id) {
                    if (nameTakenLocked(work, parent, *op.name, 0, 0))
                        return Status::fail(kErrBadRequest, at + "a file is named " + *op.name);
                    r.id = newIdLocked();
                    work.folders[r.id] = FolderNode{r.id, parent, *op.name};
                    changed = true;
                }
                if (op.index) {
                    // An index given twice cannot name a parent (0 marks it).
                    auto idx = indexes.find(*op.index);
                    if (idx == indexes.end())
                        indexes[*op.index] = r.id;
                    else
                        idx->second = 0;
                }
                break;
            }
            case 2: {
                if (!op.id || !work.folders.count(*op.id))
                    return Status::fail(kErrBadRequest, at + "no folder to move");
                int64_t parent = op.pid.value_or(0);
                if (parent != 0 && !work.folders.count(parent))
                    return Status::fail(kErrBadRequest, at + "unknown target folder " + idText(parent));
                for (int64_t p = parent; p != 0; p = work.folders[p].pid)
                    if (p == *op.id)
                        return Status::fail(kErrBadRequest, at + "a folder cannot move into itself");
                FolderNode& node = work.folders[*op.id];
                if (node.pid != parent) {
                    if (nameTakenLocked(work, parent, node.name, node.id, 0))
                        return Status::fail(kErrBadRequest, at + "target holds " + node.name + " already");
                    node.pid = parent;
                    changed = true;
                }
                r.id = node.id;
                r.pid = parent;
                r.suc = true;
                break;
            }
            case 3: {
                if (!op.id || !work.folders.count(*op.id))
                    return Status::fail(kErrBadRequest, at + "no folder to rename");
                if (!op.name || !isValidName(*op.name))
                    return Status::fail(kErrBadRequest, at + "invalid folder name");
                FolderNode& node = work.folders[*op.id];
                if (node.name != *op.name) {
                    if (nameTakenLocked(work, node.pid, *op.name, node.id, 0))
                        return Status::fail(kErrBadRequest, at + "name taken: " + *op.name);
                    node.name = *op.name;
                    changed = true;
                }
                r.id = node.id;
                r.pid = node.pid;
                r.suc = true;
                break;
            }
            case 4: {
                if (!op.id)
                    return Status::fail(kErrBadRequest, at + "no folder to remove");
                r.id = *op.id;
                r.suc = true;
                if (!work.folders.count(*op.id))
                    break;  // already gone
                std::set<int64_t> doomed{*op.id};
                for (bool grew = true; grew;) {
                    grew = false;
                    for (const auto& f : work.folders)
                        if (!doomed.count(f.first) && doomed.count(f.second.pid))
                            grew = doomed.insert(f.first).second || grew;
                }
                for (int64_t id : doomed)
                    work.folders.erase(id);
                for (auto it = work.files.begin(); it != work.files.end();) {
                    if (doomed.count(it->second.dirId)) {
                        removedFiles.push_back(it->first);
                        it = work.files.erase(it);
                    } else {
                        ++it;
                    }
                }
                changed = true;
                break;
            }
            case 5: {
                if (!op.name)
                    return Status::fail(kErrBadRequest, at + "no path to look up");
                std::optional<int64_t> id = folderByPathLocked(work, *op.name);
                r.id = id.value_or(0);
                r.suc = id && *id != 0;
                if (r.suc)
                    r.pid = work.folders[r.id].pid;
                break;
            }
            default:
                return Status::fail(kErrBadRequest, at + "unknown operation " + std::to_string(op.operation));
        }
        results.push_back(r);
    }
    *s = std::move(work);
    for (int64_t id : removedFiles)
        collectChunksLocked(id, nullptr);
    if (changed)
        touchLocked(*s);
    return Status();
}

Status Model::registerLocked(Space& space, FileNode& file, const Version* base, int64_t size,
                             const std::string& md5, const std::vector<ChunkEntry>& entries, bool echoAll,
                             Registration& out) {
    if (!isMd5Hex(md5))
        return Status::fail(kErrBadRequest, "file md5 is not 32 lower-case hex digits");
    if (size < 0)
        return Status::fail(kErrBadRequest, "negative size");

    // Nodes of the new chain: the base chunks that are not dropped, then the new chunks.
    struct Node {
        bool isNew = false;
        int64_t serviceId = 0;  // base chunk
        int64_t index = 0;      // new chunk
        int64_t size = 0;
        int entry = -1;  // request entry that names the node
        int next = -2;   // node index; -1 end
    };
    std::vector<Node> nodes;
    std::map<int64_t, int> byService;
    std::map<int64_t, int> byIndex;
    std::map<int64_t, size_t> basePos;
    if (base)
        for (size_t i = 0; i < base->chunks.size(); ++i)
            basePos[base->chunks[i]] = i;
    std::map<int64_t, int> mentioned;  // service id -> entry
    std::set<int64_t> dropped;
    for (size_t i = 0; i < entries.size(); ++i) {
        const ChunkEntry& e = entries[i];
        const std::string at = "chunk entry " + std::to_string(i) + ": ";
        if (e.operation == 1) {
            if (e.size <= 0 || e.size > kChunkSize)
                return Status::fail(kErrBadRequest, at + "size out of range");
            if (!isMd5Hex(e.md5))
                return Status::fail(kErrBadRequest, at + "md5 is not 32 lower-case hex digits");
            if (byIndex.count(e.index))
                return Status::fail(kErrBadRequest, at + "index used twice");
            byIndex[e.index] = -1;
        } else if (e.operation == 2 || e.operation == 3) {
            if (!basePos.count(e.id))
                return Status::fail(kErrBadRequest, at + "chunk " + idText(e.id) + " is not in the version");
            if (mentioned.count(e.id))
                return Status::fail(kErrBadRequest, at + "chunk " + idText(e.id) + " named twice");
            mentioned[e.id] = static_cast<int>(i);
            if (e.operation == 2)
                dropped.insert(e.id);
        } else {
            return Status::fail(kErrBadRequest, at + "unknown operation " + std::to_string(e.operation));
        }
    }
    if (base) {
        for (int64_t id : base->chunks) {
            if (dropped.count(id))
                continue;
            Node n;
            n.serviceId = id;
            n.size = m_chunks.count(id) ? m_chunks[id].size : 0;
            auto m = mentioned.find(id);
            n.entry = m == mentioned.end() ? -1 : m->second;
            byService[id] = static_cast<int>(nodes.size());
            nodes.push_back(n);
        }
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].operation != 1)
            continue;
        Node n;
        n.isNew = true;
        n.index = entries[i].index;
        n.size = entries[i].size;
        n.entry = static_cast<int>(i);
        byIndex[n.index] = static_cast<int>(nodes.size());
        nodes.push_back(n);
    }

    // Links: a node named by an entry takes the entry's "next"; any other keeps its link in the base.
    auto resolve = [&](int64_t link, bool gener, int& target) -> bool {
        if (link == -1) {
            target = -1;
            return true;
        }
        const std::map<int64_t, int>& table = gener ? byIndex : byService;
        auto it = table.find(link);
        if (it == table.end())
            return false;
        target = it->second;
        return true;
    };
    for (Node& n : nodes) {
        if (n.entry < 0) {
            size_t pos = basePos[n.serviceId];
            if (pos + 1 == base->chunks.size()) {
                n.next = -1;
            } else if (!resolve(base->chunks[pos + 1], false, n.next)) {
                return Status::fail(kErrBadRequest,
                                    "chunk " + idText(n.serviceId) + " still follows a dropped chunk");
            }
        } else {
            const ChunkEntry& e = entries[static_cast<size_t>(n.entry)];
            if (!resolve(e.next, e.generNext, n.next))
                return Status::fail(kErrBadRequest, "chunk entry " + std::to_string(n.entry) + ": next " +
                                                        idText(e.next) + " names no chunk of the version");
        }
    }
    int head = -1;
    int heads = 0;
    for (size_t i = 0; i < nodes.size(); ++i) {
        const Node& n = nodes[i];
        if (n.entry >= 0 && entries[static_cast<size_t>(n.entry)].pre == -1) {
            head = static_cast<int>(i);
            ++heads;
        }
    }
    if (heads > 1)
        return Status::fail(kErrBadRequest, "more than one first chunk");
    if (heads == 0 && !nodes.empty()) {
        if (base && !base->chunks.empty() && byService.count(base->chunks.front()))
            head = byService[base->chunks.front()];
        else
            return Status::fail(kErrBadRequest, "no first chunk");
    }
    std::vector<int> order;
    std::vector<bool> seen(nodes.size(), false);
    int64_t total = 0;
    for (int at = head; at != -1; at = nodes[static_cast<size_t>(at)].next) {
        if (seen[static_cast<size_t>(at)])
            return Status::fail(kErrBadRequest, "the chunk links form a cycle");
        seen[static_cast<size_t>(at)] = true;
        order.push_back(at);
        total += nodes[static_cast<size_t>(at)].size;
    }
    if (order.size() != nodes.size())
        return Status::fail(kErrBadRequest, "the chunk links do not form one chain");
    if (total != size)
        return Status::fail(kErrBadRequest, "chunk sizes add up to " + std::to_string(total) + ", not " +
                                                std::to_string(size));

    // Valid: allocate service ids for the new chunks in request order.
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].operation != 1)
            continue;
        Node& n = nodes[static_cast<size_t>(byIndex[entries[i].index])];
        n.serviceId = newIdLocked();
        Chunk c;
        c.id = n.serviceId;
        c.fileId = file.id;
        c.size = entries[i].size;
        c.md5 = entries[i].md5;
        c.checkSum = entries[i].checkSum;
        if (m_config.dedupChunks)
            c.hasData = copyHeldBytesLocked(space, c);
        m_chunks[c.id] = c;
    }
    Version v;
    v.number = ++file.lastVersion;
    v.size = size;
    v.md5 = md5;
    std::map<int, size_t> position;  // node -> place in the chain
    for (int at : order) {
        position[at] = v.chunks.size();
        v.chunks.push_back(nodes[static_cast<size_t>(at)].serviceId);
    }
    if (file.pending)
        dropVersionLocked(file, file.pending);
    file.versions[v.number] = v;
    file.pending = v.number;
    collectChunksLocked(file.id, &file);

    out.fileId = file.id;
    out.version = v.number;
    out.chunks.clear();
    for (size_t i = 0; i < entries.size(); ++i) {
        const ChunkEntry& e = entries[i];
        if (e.operation != 1 && !echoAll)
            continue;
        ChunkReply r;
        r.operation = e.operation;
        if (e.operation == 2) {
            const Chunk& c = m_chunks[e.id];
            r.id = e.id;
            r.size = c.size;
            r.md5 = c.md5;
            r.checkSum = c.checkSum;
            out.chunks.push_back(r);
            continue;
        }
        int node = e.operation == 1 ? byIndex[e.index] : byService[e.id];
        const Chunk& c = m_chunks[nodes[static_cast<size_t>(node)].serviceId];
        size_t pos = position[node];
        r.id = c.id;
        r.size = c.size;
        r.md5 = c.md5;
        r.checkSum = c.checkSum;
        r.needUpload = e.operation == 1 && !c.hasData;
        r.pre = pos == 0 ? -1 : v.chunks[pos - 1];
        r.next = pos + 1 == v.chunks.size() ? -1 : v.chunks[pos + 1];
        out.chunks.push_back(r);
    }
    return Status();
}

Status Model::addFile(int64_t space, const NewFile& file, Registration& out) {
    Txn t(*this);
    Space* s = spaceLocked(space);
    if (!s)
        return Status::fail(kErrNoSuchSpace, "no space " + idText(space));
    if (file.dirId != 0 && !s->folders.count(file.dirId))
        return Status::fail(kErrBadRequest, "unknown folder " + idText(file.dirId));
    FileNode node;
    node.dirId = file.dirId;
    node.fileName = file.fileName;
    node.extension = file.extension;
    const std::string name = node.fullName();
    if (!isValidName(name))
        return Status::fail(kErrBadRequest, "invalid file name");
    int64_t replaced = 0;  // a file of that name that was registered but never committed
    for (const auto& f : s->folders)
        if (f.second.pid == file.dirId && f.second.name == name)
            return Status::fail(kErrBadRequest, "a folder is named " + name);
    for (const auto& f : s->files) {
        if (f.second.dirId == file.dirId && f.second.fullName() == name) {
            if (f.second.current)
                return Status::fail(kErrBadRequest, "a file is named " + name);
            replaced = f.first;
        }
    }
    if (usedBytesLocked(*s) + file.size > s->maxQuotaKb * 1024)
        return Status::fail(kErrQuota, "space " + idText(space) + " is full");
    node.id = newIdLocked();
    Status st = registerLocked(*s, node, nullptr, file.size, file.md5, file.chunks, false, out);
    if (!st.ok()) {
        collectChunksLocked(node.id, nullptr);
        return st;
    }
    if (replaced)
        dropFileLocked(*s, replaced);
    s->files[node.id] = std::move(node);
    return Status();
}

Status Model::newContent(int64_t space, const NewContent& content, Registration& out) {
    Txn t(*this);
    Space* s = spaceLocked(space);
    if (!s)
        return Status::fail(kErrNoSuchSpace, "no space " + idText(space));
    auto it = s->files.find(content.fileId);
    if (it == s->files.end())
        return Status::fail(kErrBadRequest, "unknown file " + idText(content.fileId));
    FileNode& file = it->second;
    const Version* base = file.currentVersion();
    if (!base)
        return Status::fail(kErrBadRequest, "file " + idText(content.fileId) + " has no committed version");
    if (content.version != file.current)
        return Status::fail(kErrBadRequest, "version " + idText(content.version) + " is not the current " +
                                                idText(file.current));
    if (usedBytesLocked(*s) - base->size + content.size > s->maxQuotaKb * 1024)
        return Status::fail(kErrQuota, "space " + idText(space) + " is full");
    const Version baseCopy = *base;
    return registerLocked(*s, file, &baseCopy, content.size, content.md5, content.chunks,
                          m_config.echoAllDeltas, out);
}

Status Model::commitLocked(Space& space, FileNode& file, int64_t version, int64_t size) {
    if (!(file.pending && sameLow32(file.pending, version))) {
        if (file.current && sameLow32(file.current, version) && file.currentVersion()->size == size)
            return Status();  // committed before (a repeated request)
        return Status::fail(kErrBadRequest, "file " + idText(file.id) + " has no pending version " +
                                                std::to_string(static_cast<uint32_t>(version)));
    }
    Version& v = file.versions[file.pending];
    if (v.size != size)
        return Status::fail(kErrBadRequest, "size " + std::to_string(size) + " differs from the registered " +
                                                std::to_string(v.size));
    if (m_config.verifyCommit) {
        Md5Stream md5;
        std::string data;
        for (int64_t id : v.chunks) {
            if (!readChunkLocked(id, data))
                return Status::fail(kErrBadRequest, "chunk " + idText(id) + " has not arrived");
            md5.update(data.data(), data.size());
        }
        if (md5.hex() != v.md5)
            return Status::fail(kErrBadRequest, "the content's md5 differs from the registered one");
    }
    const Version* old = file.currentVersion();
    if (usedBytesLocked(space) - (old ? old->size : 0) + v.size > space.maxQuotaKb * 1024)
        return Status::fail(kErrQuota, "space " + idText(space.id) + " is full");
    v.committed = true;
    file.current = v.number;
    file.pending = 0;
    return Status();
}

Status Model::fileOps(int64_t space, const std::vector<FileOp>& ops) {
    Txn t(*this);
    Space* s = spaceLocked(space);
    if (!s)
        return Status::fail(kErrNoSuchSpace, "no space " + idText(space));
    Space work = *s;
    std::vector<int64_t> removed;
    bool changed = false;
    for (size_t i = 0; i < ops.size(); ++i) {
        const FileOp& op = ops[i];
        const std::string at = "entry " + std::to_string(i) + ": ";
        auto it = work.files.find(op.id);
        if (op.kind == FileOp::Kind::Remove) {
            if (it != work.files.end()) {
                removed.push_back(op.id);
                work.files.erase(it);
                changed = true;
            }
            continue;
        }
        if (it == work.files.end())
            return Status::fail(kErrBadRequest, at + "unknown file " + idText(op.id));
        FileNode& file = it->second;
        switch (op.kind) {
            case FileOp::Kind::Commit: {
                const int64_t before = file.current;
                Status st = commitLocked(work, file, op.version, op.size);
                if (!st.ok())
                    return Status::fail(st.e, at + st.reason);
                changed = changed || file.current != before;
                break;
            }
            case FileOp::Kind::Move: {
                const int64_t dirId = op.dirId.value_or(0);
                if (dirId != 0 && !work.folders.count(dirId))
                    return Status::fail(kErrBadRequest, at + "unknown folder " + idText(dirId));
                if (file.dirId != dirId) {
                    if (nameTakenLocked(work, dirId, file.fullName(), 0, file.id))
                        return Status::fail(kErrBadRequest,
                                            at + "target holds " + file.fullName() + " already");
                    file.dirId = dirId;
                    changed = true;
                }
                break;
            }
            case FileOp::Kind::Rename: {
                FileNode renamed = file;
                renamed.fileName = op.fileName;
                renamed.extension = op.extension;
                const std::string name = renamed.fullName();
                if (!isValidName(name))
                    return Status::fail(kErrBadRequest, at + "invalid file name");
                if (name != file.fullName() && nameTakenLocked(work, file.dirId, name, 0, file.id))
                    return Status::fail(kErrBadRequest, at + "name taken: " + name);
                if (renamed.fileName != file.fileName || renamed.extension != file.extension) {
                    file.fileName = op.fileName;
                    file.extension = op.extension;
                    changed = true;
                }
                break;
            }
            case FileOp::Kind::Remove:
                break;
        }
    }
    *s = std::move(work);
    for (int64_t id : removed)
        collectChunksLocked(id, nullptr);
    if (changed)
        touchLocked(*s);
    return Status();
}

Status Model::abandon(int64_t space, int64_t fileId, int64_t version) {
    Txn t(*this);
    Space* s = spaceLocked(space);
    if (!s)
        return Status::fail(kErrNoSuchSpace, "no space " + idText(space));
    auto it = s->files.find(fileId);
    if (it == s->files.end())
        return Status();  // nothing left to abandon
    FileNode& file = it->second;
    if (!file.pending || !sameLow32(file.pending, version))
        return Status();
    dropVersionLocked(file, file.pending);
    if (!file.current)
        dropFileLocked(*s, fileId);
    else
        collectChunksLocked(fileId, &file);
    touchLocked(*s);
    return Status();
}

FileInfo Model::fileById(int64_t space, int64_t fileId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    FileInfo info;
    const Space* s = spaceLocked(space);
    if (!s)
        return info;
    auto it = s->files.find(fileId);
    if (it == s->files.end())
        return info;
    if (const Version* v = it->second.currentVersion()) {
        info.suc = true;
        info.id = fileId;
        info.version = v->number;
        info.size = v->size;
        info.md5 = v->md5;
    }
    return info;
}

FileInfo Model::fileByPath(int64_t space, const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    FileInfo info;
    const Space* s = spaceLocked(space);
    if (!s)
        return info;
    const FileNode* f = fileByPathLocked(*s, path);
    if (!f)
        return info;
    const Version* v = f->currentVersion();
    info.suc = true;
    info.id = f->id;
    info.version = v->number;
    info.size = v->size;
    info.md5 = v->md5;
    return info;
}

void Model::chunkTable(int64_t space, int64_t fileId, int64_t& version, bool& suc,
                       std::vector<Chunk>& chunks) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    chunks.clear();
    suc = false;
    const Space* s = spaceLocked(space);
    if (!s)
        return;
    auto it = s->files.find(fileId);
    if (it == s->files.end())
        return;
    const FileNode& file = it->second;
    auto v = file.versions.find(version);
    if (v == file.versions.end())
        v = file.versions.find(file.current ? file.current : file.pending);
    if (v == file.versions.end())
        return;
    suc = true;
    version = v->first;
    for (int64_t id : v->second.chunks) {
        auto c = m_chunks.find(id);
        if (c != m_chunks.end())
            chunks.push_back(c->second);
    }
}

std::vector<QuotaEntry> Model::quotas(int64_t userId) {
    std::vector<QuotaEntry> out;
    withUserSpaces(userId, [&](const Space& s) {
        QuotaEntry q;
        q.type = s.team ? 2 : 1;
        q.id = s.id;
        q.maxKb = s.maxQuotaKb;
        q.currentKb = kbOf(usedBytesLocked(s));
        q.recycleKb = s.recycleKb;
        q.name = s.team ? s.name : std::string();
        out.push_back(q);
    });
    return out;
}

std::vector<std::pair<int64_t, std::string>> Model::groups(int64_t userId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::pair<int64_t, std::string>> out;
    for (const auto& s : m_spaces)
        if (s.second.team && s.second.members.count(userId))
            out.emplace_back(s.first, s.second.name);
    return out;
}

Status Model::quitGroup(int64_t userId, int64_t team) {
    Txn t(*this);
    Space* s = spaceLocked(team);
    if (!s || !s->team)
        return Status::fail(kErrNoSuchSpace, "no team area " + idText(team));
    if (!s->members.erase(userId))
        return Status::fail(kErrNotAllowed, "user " + idText(userId) + " is no member of " + idText(team));
    teamsChangedLocked(*s, {userId});
    return Status();
}

Status Model::renameGroup(int64_t userId, int64_t team, const std::string& name) {
    Txn t(*this);
    Space* s = spaceLocked(team);
    if (!s || !s->team)
        return Status::fail(kErrNoSuchSpace, "no team area " + idText(team));
    auto m = s->members.find(userId);
    if (m == s->members.end())
        return Status::fail(kErrNotAllowed, "user " + idText(userId) + " is no member of " + idText(team));
    if (m->second == Role::Reader)
        return Status::fail(kErrNotAllowed, "a reader may not rename team area " + idText(team));
    if (!isValidName(name))
        return Status::fail(kErrBadRequest, "invalid team area name");
    if (s->name != name) {
        s->name = name;
        touchLocked(*s);
        teamsChangedLocked(*s);
    }
    return Status();
}

std::vector<Message> Model::takeMessages(int64_t userId) {
    Txn t(*this);
    std::vector<Message> out;
    auto it = m_messages.find(userId);
    if (it == m_messages.end())
        return out;
    out.assign(it->second.rbegin(), it->second.rend());
    m_messages.erase(it);
    return out;
}

bool Model::whiteListed(int64_t userId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_whiteList.count(userId) > 0;
}

std::vector<PublicEntry> Model::publicLibrary() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_publicLibrary;
}

// ---- chunk bytes ---------------------------------------------------------------------------------

Status Model::putChunkData(int64_t space, int64_t fileId, int64_t chunkId, const std::string& data) {
    // The digest and the disk write run outside the model's lock, so that parallel uploads do not wait
    // for each other; the registration is looked at before and again after.
    auto registered = [&](Chunk& out) {
        const Space* s = spaceLocked(space);
        auto c = m_chunks.find(chunkId);
        if (!s || !s->files.count(fileId) || c == m_chunks.end() || c->second.fileId != fileId)
            return false;
        out = c->second;
        return true;
    };
    Chunk chunk;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!registered(chunk))
            return Status::fail(kErrBadRequest,
                                "chunk " + idText(chunkId) + " is not registered for file " + idText(fileId));
    }
    if (static_cast<int64_t>(data.size()) != chunk.size || md5Hex(data.data(), data.size()) != chunk.md5)
        return Status::fail(kErrChunk, "chunk " + idText(chunkId) + " differs from its registration");
    std::string err;
    if (!m_store.put(chunkId, data, err))
        return Status::fail(kErrBadRequest, "cannot store chunk " + idText(chunkId) + ": " + err);
    Txn t(*this);
    if (!registered(chunk)) {
        m_store.remove(chunkId);  // dropped meanwhile
        return Status::fail(kErrBadRequest,
                            "chunk " + idText(chunkId) + " is not registered for file " + idText(fileId));
    }
    m_chunks[chunkId].hasData = true;
    return Status();
}

Status Model::chunkData(int64_t space, int64_t fileId, int64_t chunkId, std::string& data) const {
    int64_t size = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Space* s = spaceLocked(space);
        auto c = m_chunks.find(chunkId);
        if (!s || !s->files.count(fileId) || c == m_chunks.end() || c->second.fileId != fileId)
            return Status::fail(kErrBadRequest, "no chunk " + idText(chunkId) + " in file " + idText(fileId));
        if (!c->second.hasData)
            return Status::fail(kErrBadRequest, "the bytes of chunk " + idText(chunkId) + " are not here");
        size = c->second.size;
    }
    if (!m_store.get(chunkId, data) || static_cast<int64_t>(data.size()) != size)
        return Status::fail(kErrBadRequest, "the bytes of chunk " + idText(chunkId) + " are not here");
    return Status();
}

bool Model::content(int64_t space, int64_t fileId, int64_t version, std::string& data) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    data.clear();
    const Space* s = spaceLocked(space);
    if (!s)
        return false;
    auto f = s->files.find(fileId);
    if (f == s->files.end())
        return false;
    auto v = f->second.versions.find(version);
    if (v == f->second.versions.end())
        return false;
    std::string piece;
    for (int64_t id : v->second.chunks) {
        if (!readChunkLocked(id, piece))
            return false;
        data += piece;
    }
    return true;
}

// ---- test control --------------------------------------------------------------------------------

Status Model::createTeam(int64_t id, const std::string& name, const std::map<int64_t, Role>& members) {
    Txn t(*this);
    if (id <= 0)
        return Status::fail(kErrBadRequest, "a team area id is positive");
    if (!isValidName(name))
        return Status::fail(kErrBadRequest, "invalid team area name");
    Space* s = spaceLocked(id);
    if (s && !s->team)
        return Status::fail(kErrBadRequest, "space " + idText(id) + " is a personal space");
    std::set<int64_t> before;
    if (!s) {
        s = &m_spaces[id];
        s->id = id;
        s->team = true;
        s->stamp = nowMs();
        s->maxQuotaKb = m_config.defaultMaxQuotaKb;
    } else {
        for (const auto& m : s->members)
            before.insert(m.first);
    }
    s->name = name;
    s->members = members;
    teamsChangedLocked(*s, before);
    return Status();
}

Status Model::setMember(int64_t team, int64_t userId, std::optional<Role> role) {
    Txn t(*this);
    Space* s = spaceLocked(team);
    if (!s || !s->team)
        return Status::fail(kErrNoSuchSpace, "no team area " + idText(team));
    if (role)
        s->members[userId] = *role;
    else
        s->members.erase(userId);
    teamsChangedLocked(*s, {userId});
    return Status();
}

Status Model::setQuota(int64_t space, std::optional<int64_t> maxKb, std::optional<int64_t> recycleKb) {
    Txn t(*this);
    Space* s = spaceLocked(space);
    if (!s)
        s = &personalLocked(space);
    if (maxKb)
        s->maxQuotaKb = *maxKb;
    if (recycleKb)
        s->recycleKb = *recycleKb;
    return Status();
}

Status Model::setExtraEntries(int64_t space, const Json::Value& dirs, const Json::Value& files) {
    Txn t(*this);
    Space* s = spaceLocked(space);
    if (!s)
        s = &personalLocked(space);
    s->extraDirs = dirs.isArray() ? dirs : Json::Value(Json::arrayValue);
    s->extraFiles = files.isArray() ? files : Json::Value(Json::arrayValue);
    touchLocked(*s);
    return Status();
}

Status Model::makeFolders(int64_t space, const std::string& path, int64_t& id) {
    Txn t(*this);
    Space* s = spaceLocked(space);
    if (!s)
        s = &personalLocked(space);
    int64_t current = 0;
    bool changed = false;
    for (const std::string& part : pathComponents(path)) {
        if (!isValidName(part))
            return Status::fail(kErrBadRequest, "invalid folder name " + part);
        int64_t found = 0;
        for (const auto& f : s->folders)
            if (f.second.pid == current && f.second.name == part)
                found = f.first;
        if (!found) {
            if (nameTakenLocked(*s, current, part, 0, 0))
                return Status::fail(kErrBadRequest, "a file is named " + part);
            found = newIdLocked();
            s->folders[found] = FolderNode{found, current, part};
            changed = true;
        }
        current = found;
    }
    if (changed)
        touchLocked(*s);
    id = current;
    return Status();
}

Status Model::seedLocked(Space& space, int64_t dirId, const std::string& name, const std::string& data,
                         int64_t& fileId, int64_t& version) {
    if (!isValidName(name))
        return Status::fail(kErrBadRequest, "invalid file name");
    FileNode* file = nullptr;
    for (auto& f : space.files)
        if (f.second.dirId == dirId && f.second.fullName() == name)
            file = &f.second;
    if (!file) {
        for (const auto& f : space.folders)
            if (f.second.pid == dirId && f.second.name == name)
                return Status::fail(kErrBadRequest, "a folder is named " + name);
        const int64_t id = newIdLocked();
        file = &space.files[id];
        file->id = id;
        file->dirId = dirId;
        splitFileName(name, file->fileName, file->extension);
    }
    Version v;
    v.number = ++file->lastVersion;
    v.size = static_cast<int64_t>(data.size());
    v.md5 = md5Hex(data.data(), data.size());
    v.committed = true;
    for (const ChunkDigest& d : devcloud::chunkTable(data.data(), data.size())) {
        Chunk c;
        c.id = newIdLocked();
        c.fileId = file->id;
        c.size = d.size;
        c.md5 = d.md5;
        c.checkSum = d.checkSum;
        c.hasData = writeChunkLocked(c.id, data.data() + d.offset, static_cast<size_t>(d.size));
        if (!c.hasData) {
            m_chunks[c.id] = c;
            file->versions[v.number] = v;
            dropVersionLocked(*file, v.number);
            collectChunksLocked(file->id, file);
            return Status::fail(kErrBadRequest, "cannot store the chunk bytes");
        }
        m_chunks[c.id] = c;
        v.chunks.push_back(c.id);
    }
    file->versions[v.number] = v;
    file->current = v.number;
    fileId = file->id;
    version = v.number;
    touchLocked(space);
    return Status();
}

Status Model::seedFile(int64_t space, const std::string& path, const std::string& data, int64_t& fileId,
                       int64_t& version) {
    std::vector<std::string> parts = pathComponents(path);
    if (parts.empty())
        return Status::fail(kErrBadRequest, "no file name");
    std::string name = parts.back();
    parts.pop_back();
    std::string parent;
    for (const std::string& p : parts)
        parent += "/" + p;
    int64_t dirId = 0;
    Status st = makeFolders(space, parent, dirId);
    if (!st.ok())
        return st;
    Txn t(*this);
    Space* s = spaceLocked(space);
    if (!s)
        return Status::fail(kErrNoSuchSpace, "no space " + idText(space));
    return seedLocked(*s, dirId, name, data, fileId, version);
}

Status Model::changePath(int64_t space, const std::string& op, const std::string& path,
                         const std::string& to) {
    std::optional<int64_t> folder;
    std::optional<int64_t> file;
    std::optional<int64_t> target;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Space* s = spaceLocked(space);
        if (!s)
            return Status::fail(kErrNoSuchSpace, "no space " + idText(space));
        folder = folderByPathLocked(*s, path);
        if (folder && *folder == 0)
            folder.reset();
        if (!folder)
            if (const FileNode* f = fileByPathLocked(*s, path))
                file = f->id;
        if (op == "move")
            target = folderByPathLocked(*s, to);
    }
    if (!folder && !file)
        return Status::fail(kErrBadRequest, "nothing at " + path);
    if (op == "move" && !target)
        return Status::fail(kErrBadRequest, "no folder at " + to);
    if (op != "move" && op != "rename" && op != "remove")
        return Status::fail(kErrBadRequest, "unknown change " + op);
    if (folder) {
        FolderOp f;
        f.operation = op == "move" ? 2 : op == "rename" ? 3 : 4;
        f.id = *folder;
        if (op == "move")
            f.pid = *target;
        if (op == "rename")
            f.name = to;
        std::vector<FolderResult> results;
        return folderOps(space, {f}, results);
    }
    FileOp f;
    f.kind = op == "move" ? FileOp::Kind::Move : op == "rename" ? FileOp::Kind::Rename : FileOp::Kind::Remove;
    f.id = *file;
    if (op == "move")
        f.dirId = *target;
    if (op == "rename")
        splitFileName(to, f.fileName, f.extension);
    return fileOps(space, {f});
}

void Model::addMessage(int64_t userId, const Message& message) {
    Txn t(*this);
    m_messages[userId].push_back(message);
    Json::Value item(Json::objectValue);
    item["type"] = 1;
    m_events.push_back(Event{item, userId});
}

void Model::setWhiteListed(int64_t userId, bool listed) {
    Txn t(*this);
    if (listed)
        m_whiteList.insert(userId);
    else
        m_whiteList.erase(userId);
}

void Model::setPublicLibrary(const std::vector<PublicEntry>& entries) {
    Txn t(*this);
    m_publicLibrary = entries;
}

Json::Value Model::describe(int64_t space) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Space* s = spaceLocked(space);
    if (!s)
        return Json::Value();
    Json::Value v(Json::objectValue);
    v["id"] = static_cast<Json::Int64>(s->id);
    v["team"] = s->team;
    v["name"] = s->name;
    v["stamp"] = static_cast<Json::Int64>(s->stamp);
    v["maxQuota"] = static_cast<Json::Int64>(s->maxQuotaKb);
    v["currentQuota"] = static_cast<Json::Int64>(kbOf(usedBytesLocked(*s)));
    v["recyleQuota"] = static_cast<Json::Int64>(s->recycleKb);
    Json::Value members(Json::arrayValue);
    for (const auto& m : s->members) {
        Json::Value jm(Json::objectValue);
        jm["userId"] = static_cast<Json::Int64>(m.first);
        jm["role"] = roleName(m.second);
        members.append(jm);
    }
    v["members"] = members;
    Json::Value folders(Json::arrayValue);
    for (const auto& f : s->folders) {
        Json::Value jf(Json::objectValue);
        jf["id"] = static_cast<Json::Int64>(f.first);
        jf["pid"] = static_cast<Json::Int64>(f.second.pid);
        jf["name"] = f.second.name;
        folders.append(jf);
    }
    v["folders"] = folders;
    Json::Value files(Json::arrayValue);
    for (const auto& f : s->files) {
        Json::Value jf(Json::objectValue);
        jf["id"] = static_cast<Json::Int64>(f.first);
        jf["dirId"] = static_cast<Json::Int64>(f.second.dirId);
        jf["fileName"] = f.second.fileName;
        jf["extension"] = f.second.extension;
        jf["current"] = static_cast<Json::Int64>(f.second.current);
        jf["pending"] = static_cast<Json::Int64>(f.second.pending);
        Json::Value versions(Json::arrayValue);
        for (const auto& ver : f.second.versions) {
            Json::Value jv(Json::objectValue);
            jv["version"] = static_cast<Json::Int64>(ver.first);
            jv["size"] = static_cast<Json::Int64>(ver.second.size);
            jv["md5"] = ver.second.md5;
            jv["committed"] = ver.second.committed;
            Json::Value chunks(Json::arrayValue);
            for (int64_t id : ver.second.chunks) {
                auto c = m_chunks.find(id);
                if (c == m_chunks.end())
                    continue;
                Json::Value jc(Json::objectValue);
                jc["id"] = static_cast<Json::Int64>(id);
                jc["size"] = static_cast<Json::Int64>(c->second.size);
                jc["md5"] = c->second.md5;
                jc["checkSum"] = static_cast<Json::UInt>(c->second.checkSum);
                jc["hasData"] = c->second.hasData;
                chunks.append(jc);
            }
            jv["chunks"] = chunks;
            versions.append(jv);
        }
        jf["versions"] = versions;
        files.append(jf);
    }
    v["files"] = files;
    v["extraDirs"] = s->extraDirs;
    v["extraFiles"] = s->extraFiles;
    return v;
}

}  // namespace devcloud
