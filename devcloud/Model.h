#pragma once

// The space and file model of devcloud.
//
// Every user has a personal space whose id is the user id; team areas are spaces of their own (their
// id is the team area's user id) with members in roles. A space holds a folder tree and files; a file
// has numbered versions, each a chain of chunks (id, size, MD5, weak checksum). A registered version
// (command 100 or 500) stays pending until it is committed (700) or abandoned (710). Every change of a
// space's tree raises the space's server timestamp and is announced through the publisher (push item
// type 2; type 4 for team-area changes and type 1 for a new message, addressed to the user).
//
// Ids of folders, files and chunks come from one 64-bit counter. Chunk bytes (of seeded files and of
// uploaded chunks) live in the model's ChunkStore, keyed by chunk id. All members are thread-safe (one
// mutex); the publisher is called after the mutex is released.

#include "ChunkStore.h"

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace devcloud {

enum class Role { Owner, Member, Reader };
const char* roleName(Role role);
bool parseRole(const std::string& text, Role& role);

// Outcome of a model operation: success, or the reply header "e" with a reason for the log.
struct Status {
    std::string e;  // empty: success
    std::string reason;
    bool ok() const { return e.empty(); }
    static Status fail(std::string e, std::string reason) { return Status{std::move(e), std::move(reason)}; }
};

// Reply header values used by the model.
extern const char* const kErrBadRequest;   // "1": malformed or impossible request
extern const char* const kErrQuota;        // "-80": the space is full
extern const char* const kErrNotAllowed;   // "-500": not a member, or the role does not allow it
extern const char* const kErrNoSuchSpace;  // "-600": no such user or team area

struct Chunk {
    int64_t id = 0;
    int64_t fileId = 0;
    int64_t size = 0;
    std::string md5;
    uint32_t checkSum = 0;
    bool hasData = false;
    bool md5Checked = false;  // the bytes held were seen to have |md5| when they were stored
};

struct Version {
    int64_t number = 0;
    int64_t size = 0;
    std::string md5;
    std::vector<int64_t> chunks;  // chunk ids in file order
    bool committed = false;
};

struct FileNode {
    int64_t id = 0;
    int64_t dirId = 0;  // 0: top level of the space
    std::string fileName;
    std::string extension;
    int64_t current = 0;      // committed version shown in the tree; 0: none yet
    int64_t pending = 0;      // registered, not yet committed; 0: none
    int64_t lastVersion = 0;  // versions are numbered 1, 2, ... and a number is never used twice
    std::map<int64_t, Version> versions;

    std::string fullName() const { return extension.empty() ? fileName : fileName + "." + extension; }
    const Version* currentVersion() const;
};

struct FolderNode {
    int64_t id = 0;
    int64_t pid = 0;  // 0: top level of the space
    std::string name;
};

struct Message {
    std::string message;
    std::string url;  // empty: none
    bool isSSO = false;
};

struct Space {
    int64_t id = 0;
    bool team = false;
    std::string name;                 // team area's name
    std::map<int64_t, Role> members;  // team area members
    int64_t stamp = 0;                // server timestamp, ms since 1970 UTC
    int64_t maxQuotaKb = 0;
    int64_t recycleKb = 0;
    std::map<int64_t, FolderNode> folders;
    std::map<int64_t, FileNode> files;
    int64_t used = 0;  // bytes of the files' current versions (kept up to date by the model)
    std::map<int64_t, std::set<int64_t>> filesByDir;  // folder id -> its files (kept by the model)

    // Every change of |files| that adds or removes a file or moves it to another folder tells
    // |filesByDir| through these.
    void indexFile(int64_t fileId, int64_t dirId) { filesByDir[dirId].insert(fileId); }
    void unindexFile(int64_t fileId, int64_t dirId);
    // Raw entries appended to the tree replies (for faulty trees in tests).
    Json::Value extraDirs{Json::arrayValue};
    Json::Value extraFiles{Json::arrayValue};
};

struct ModelConfig {
    int64_t defaultMaxQuotaKb = 10 * 1024 * 1024;  // 10 GiB
    bool echoAllDeltas = false;  // command 500 replies one entry per new chunk (true: per request entry)
    bool verifyCommit = true;    // commit needs every chunk's bytes and checks the content's MD5
    bool dedupChunks = false;    // a new chunk whose bytes are held already (same MD5 and size in the
                                 // space) is not uploaded again: needUpload false
    bool caseInsensitiveNames = false;  // names in one folder compare with ASCII letter case ignored,
                                        // as the real service does (false: exact)
};

// One chunk entry of a registration request.
struct ChunkEntry {
    int operation = 1;   // 1 new, 2 drop, 3 keep
    int64_t index = -1;  // new chunk: its number in the list
    int64_t id = -1;     // kept or dropped chunk: the service's id
    uint32_t checkSum = 0;
    std::string md5;
    int64_t size = 0;
    bool needUpload = true;
    int64_t pre = -1;
    bool generPre = false;
    int64_t next = -1;
    bool generNext = false;
};

// One chunk entry of a registration reply (service ids throughout).
struct ChunkReply {
    int64_t id = 0;
    int64_t size = 0;
    std::string md5;
    uint32_t checkSum = 0;
    bool needUpload = false;
    int operation = 1;
    int64_t pre = -1;
    int64_t next = -1;
};

struct Registration {
    int64_t fileId = 0;
    int64_t version = 0;
    std::vector<ChunkReply> chunks;
};

struct NewFile {
    int64_t dirId = 0;
    std::string md5;
    std::string fileName;
    std::string extension;
    int64_t size = 0;
    std::vector<ChunkEntry> chunks;
};

struct NewContent {
    int64_t fileId = 0;
    std::string md5;
    int64_t size = 0;
    int64_t version = 0;  // the version being replaced
    std::vector<ChunkEntry> chunks;
};

// One entry of command 10.
struct FolderOp {
    int operation = 0;  // 1 create, 2 move, 3 rename, 4 remove, 5 look up by path
    std::optional<int64_t> id;
    std::optional<int64_t> pid;
    std::optional<int64_t> index;
    std::optional<std::string> name;
};
struct FolderResult {
    int64_t id = 0;
    int64_t pid = 0;
    bool suc = false;
};

// One entry of command 700.
struct FileOp {
    enum class Kind { Commit, Move, Rename, Remove };
    Kind kind = Kind::Commit;
    int64_t id = 0;
    int64_t version = 0;           // commit: "updateVersion" (its low 32 bits count); else "version"
    bool checkVersion = false;     // move, rename, remove: |version| must be the current one
    int64_t size = 0;              // commit
    std::optional<int64_t> dirId;  // move; none: top level
    std::string fileName;          // rename
    std::string extension;         // rename
};

struct FileInfo {
    bool suc = false;
    int64_t id = 0;
    int64_t version = 0;
    int64_t size = 0;
    std::string md5;
};

struct QuotaEntry {
    int type = 1;  // 1 personal space, 2 team area
    int64_t id = 0;
    int64_t maxKb = 0;
    int64_t currentKb = 0;
    int64_t recycleKb = 0;
    std::string name;
};

struct PublicEntry {
    std::string name;
    int64_t index = 0;
    int64_t id = 0;
};

class Model {
public:
    // Announces a push item; |target| 0 means the item's "cid".
    using Publisher = std::function<void(const Json::Value& item, int64_t target)>;

    // |dataDir|: the chunk store's folder (empty: a private temp folder, removed at destruction).
    explicit Model(std::string dataDir = std::string());
    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Keeps the model in |dir|: chunk bytes in |dir|/chunks, everything else in |dir|/model.json, which
    // is rewritten after every change, so that registered (pending) versions and files survive a
    // restart. Loads what an earlier run left there. Only before the first change; false (and |err|)
    // when the folder cannot be used or its state file cannot be read.
    bool setDataDir(const std::string& dir, std::string& err);

    void setPublisher(Publisher publisher);
    ModelConfig config() const;
    void setConfig(const ModelConfig& config);
    // Next id handed out for a folder, file or chunk (only raised, never lowered below ids in use).
    void setNextId(int64_t next);
    // Forgets every space, chunk, message and setting (the publisher stays).
    void clear();

    // --- access -------------------------------------------------------------------------------------
    // The space a command of |userId| acts on: |tuid| (absent or 0: the user's personal space, made on
    // first use). Fails with -600 for an unknown space, -500 when the user may not use it (or, with
    // |write|, may not change it).
    Status access(int64_t userId, std::optional<int64_t> tuid, bool write, int64_t& space);

    // Runs |fn| on the space under the model's lock (|fn| must not call the model); false for an
    // unknown space.
    bool withSpace(int64_t space, const std::function<void(const Space&)>& fn) const;
    // Runs |fn| on the user's personal space, then on each team area the user belongs to (by id), under
    // the model's lock.
    void withUserSpaces(int64_t userId, const std::function<void(const Space&)>& fn);

    // --- commands -----------------------------------------------------------------------------------
    int64_t stamp(int64_t space) const;
    Status folderOps(int64_t space, const std::vector<FolderOp>& ops, std::vector<FolderResult>& results);
    Status addFile(int64_t space, const NewFile& file, Registration& out);
    Status newContent(int64_t space, const NewContent& content, Registration& out);
    Status fileOps(int64_t space, const std::vector<FileOp>& ops);
    Status abandon(int64_t space, int64_t fileId, int64_t version);
    FileInfo fileById(int64_t space, int64_t fileId) const;
    FileInfo fileByPath(int64_t space, const std::string& path) const;
    // Chunk table of a version: |suc| false for an unknown file; for a version the file does not have,
    // |version| becomes the file's current one (and |chunks| its table).
    void chunkTable(int64_t space, int64_t fileId, int64_t& version, bool& suc,
                    std::vector<Chunk>& chunks) const;
    // The registration of chunk |chunkId| in the newest version of file |fileId| that holds it, the
    // pending version first, and that version's number; false when no version of the file holds it.
    bool chunkOfFile(int64_t space, int64_t fileId, int64_t chunkId, Chunk& out, int64_t& version) const;
    std::vector<QuotaEntry> quotas(int64_t userId);
    std::vector<std::pair<int64_t, std::string>> groups(int64_t userId);
    Status quitGroup(int64_t userId, int64_t team);
    Status renameGroup(int64_t userId, int64_t team, const std::string& name);
    // Messages not yet fetched, newest first; they count as fetched afterwards.
    std::vector<Message> takeMessages(int64_t userId);
    bool whiteListed(int64_t userId) const;
    std::vector<PublicEntry> publicLibrary() const;

    // --- chunk bytes --------------------------------------------------------------------------------
    // Stores the bytes of a registered chunk (checked against its size and MD5: -120 otherwise).
    Status putChunkData(int64_t space, int64_t fileId, int64_t chunkId, const std::string& data);
    Status chunkData(int64_t space, int64_t fileId, int64_t chunkId, std::string& data) const;
    // The content of a version from its chunks' bytes; false when a chunk's bytes are missing.
    bool content(int64_t space, int64_t fileId, int64_t version, std::string& data) const;
    // The store that holds the chunk bytes (for streamed reads by chunk id).
    ChunkStore& chunkStore() { return m_store; }

    // --- test control ("another client") -----------------------------------------------------------
    Status createTeam(int64_t id, const std::string& name, const std::map<int64_t, Role>& members);
    Status setMember(int64_t team, int64_t userId, std::optional<Role> role);  // nullopt: remove
    Status setQuota(int64_t space, std::optional<int64_t> maxKb, std::optional<int64_t> recycleKb);
    Status setExtraEntries(int64_t space, const Json::Value& dirs, const Json::Value& files);
    // Folders along |path| ("/a/b"), made where missing; |id| is the last one's.
    Status makeFolders(int64_t space, const std::string& path, int64_t& id);
    // A committed file at |path| holding |data| (a new version when the file exists).
    Status seedFile(int64_t space, const std::string& path, const std::string& data, int64_t& fileId,
                    int64_t& version);
    // TEST ONLY: a folder (|folder| true) or a committed file holding |data| named exactly |name|
    // in the folder |dirId| (0: top level), without the name checks of every other route, so that
    // tests can plant names ("..", "a\\b", a NUL inside) that the service must never hold. Only a
    // name in use in that folder is refused. |id| is the new folder's or file's.
    // A file's name is split at its last '.', except a name of dots only ("." or ".."), which is
    // the whole fileName.
    Status plantEntry(int64_t space, int64_t dirId, const std::string& name, bool folder,
                      const std::string& data, int64_t& id, int64_t& version);
    // TEST ONLY: the folder or file |id| renamed to exactly |name|, without the name checks.
    Status plantName(int64_t space, int64_t id, const std::string& name);
    // "rename" (to a new name), "move" (to a folder path, "/" for the top level) or "remove" of the
    // file or folder at |path|.
    Status changePath(int64_t space, const std::string& op, const std::string& path, const std::string& to);
    void addMessage(int64_t userId, const Message& message);
    void setWhiteListed(int64_t userId, bool listed);
    void setPublicLibrary(const std::vector<PublicEntry>& entries);
    Json::Value describe(int64_t space) const;  // the whole space with versions and chunks

private:
    class Txn;
    struct Event {
        Json::Value item;
        int64_t target = 0;
    };

    Json::Value stateLocked() const;
    void loadLocked(const Json::Value& state);  // throws Json::Exception on a damaged state
    void saveLocked();

    Space* spaceLocked(int64_t id);
    const Space* spaceLocked(int64_t id) const;
    // The file |fileId| of space |space|; null when either is unknown.
    const FileNode* fileLocked(int64_t space, int64_t fileId) const;
    Space& personalLocked(int64_t userId);
    void touchLocked(Space& space);
    void teamsChangedLocked(const Space& team, const std::set<int64_t>& alsoNotify = {});
    int64_t newIdLocked() { return m_nextId++; }
    int64_t usedBytesLocked(const Space& space) const { return space.used; }
    static int64_t recountUsed(const Space& space);
    std::optional<int64_t> folderByPathLocked(const Space& space, const std::string& path) const;
    const FileNode* fileByPathLocked(const Space& space, const std::string& path) const;
    // Two names of one folder are the same name (letter case ignored when so configured).
    bool sameNameLocked(std::string_view a, std::string_view b) const;
    // The file's full name ("name.extension") is |full| (without building the full name).
    bool sameFileNameLocked(const FileNode& file, std::string_view full) const;
    // Ids of the files of folder |dirId| named |full|, in id order.
    std::vector<int64_t> filesNamedLocked(const Space& space, int64_t dirId, std::string_view full) const;
    bool nameTakenLocked(const Space& space, int64_t dirId, const std::string& name, int64_t exceptFolder,
                         int64_t exceptFile) const;
    Status registerLocked(Space& space, FileNode& file, const Version* base, int64_t size,
                          const std::string& md5, const std::vector<ChunkEntry>& entries, bool echoAll,
                          Registration& out);
    void dropVersionLocked(Space& space, FileNode& file, int64_t number);
    void dropFileLocked(Space& space, int64_t fileId);
    void collectChunksLocked(int64_t fileId, const FileNode* file);
    void putChunkLocked(const Chunk& chunk);
    Status commitLocked(Space& space, FileNode& file, int64_t version, int64_t size);
    bool writeChunkLocked(int64_t chunkId, const char* data, size_t size);
    bool readChunkLocked(int64_t chunkId, std::string& data) const;
    // True when |v| is one chunk whose bytes are held and were checked against the chunk's MD5 when
    // they were stored, and that MD5 and size are |v|'s: the content's MD5 is known without a read.
    bool oneCheckedChunkLocked(const Version& v) const;
    // Gives |chunk| the bytes of a held chunk of the same size and MD5 in |space|; false when none.
    bool copyHeldBytesLocked(const Space& space, const Chunk& chunk);
    // |anyName|: the name is not checked (plantEntry).
    Status seedLocked(Space& space, int64_t dirId, const std::string& name, const std::string& data,
                      int64_t& fileId, int64_t& version, bool anyName = false);

    mutable std::mutex m_mutex;
    Publisher m_publisher;
    std::vector<Event> m_events;  // collected under the lock, published by Txn
    ModelConfig m_config;
    int64_t m_nextId = 1001;
    std::map<int64_t, Space> m_spaces;
    std::map<int64_t, Chunk> m_chunks;
    std::map<int64_t, std::set<int64_t>> m_fileChunks;  // file id -> ids of its chunks in m_chunks
    std::map<int64_t, std::vector<Message>> m_messages;
    std::set<int64_t> m_whiteList;
    std::vector<PublicEntry> m_publicLibrary;
    ChunkStore m_store;
    std::string m_statePath;   // empty: the model lives in memory only
    std::string m_savedState;  // the state file's text as last written
};

// Splits a file name at its last '.' into name and extension (no '.': empty extension).
void splitFileName(const std::string& full, std::string& name, std::string& extension);
// A name the model accepts for a folder or file: not empty, not "." or "..", no '/', '\\' or NUL.
bool isValidName(const std::string& name);

}  // namespace devcloud
