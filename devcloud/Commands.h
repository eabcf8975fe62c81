#pragma once

// Commands of the old API, dispatched on the request header "t". Handlers are registered in a
// registry, so new commands are added without touching the dispatcher.

#include "Envelope.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace devcloud {

class TokenStore;

struct CommandRequest {
    int command = -1;
    int64_t userId = 0;           // from the access token
    std::optional<int64_t> tuid;  // header "tuid"
    std::optional<int64_t> ts;    // header "ts"
    const Envelope* envelope = nullptr;
    std::string accessToken;  // header "accessToken"
    std::string contentType;  // of the request body
};

// A reply body produced piece by piece (large bodies such as chunk bytes); it takes the place of the
// reply's |body|.
struct ReplyStream {
    int64_t size = 0;
    // Copies up to |len| bytes from |offset| into |buf|: the count copied (at least 1 while bytes are
    // left), or -1 on a failure (the connection is then dropped).
    std::function<int64_t(int64_t offset, char* buf, size_t len)> read;
};

struct CommandReply {
    int status = 200;
    std::string body = "{}";
    std::string contentType = "application/json";
    std::optional<std::string> e;  // reply header "e"
    std::optional<std::string> t;  // overrides the response command; empty text: no "t" header
    std::vector<std::pair<std::string, std::string>> headers;  // further reply headers
    // |headers| are all the command headers of the reply ("t" and "e" are not added), written to the
    // wire in their order.
    bool orderedHeaders = false;
    std::shared_ptr<ReplyStream> stream;  // set: the body is streamed from here (|body| unused)
};

using CommandHandler = std::function<CommandReply(const CommandRequest&)>;

struct CommandSpec {
    CommandHandler handler;
    bool needsToken = true;
    bool rawBody = false;  // the body is not a command envelope (for example "ct=0")
    bool bulk = false;     // bulk bytes (chunks): the request log keeps sizes, not the bodies
};

class CommandRegistry {
public:
    // The response command for a request command; nullopt for one outside the table.
    static std::optional<int> responseCommand(int command);

    void add(int command, CommandSpec spec);
    std::optional<CommandSpec> find(int command) const;

    // Scripted replies set by the control API take the place of a handler.
    void setScripted(int command, const CommandReply& reply);
    std::optional<CommandReply> scripted(int command) const;
    void clearScripted();

private:
    mutable std::mutex m_mutex;
    std::map<int, CommandSpec> m_specs;
    std::map<int, CommandReply> m_scripted;
};

// The commands built into the core: 1600 (user information).
void registerCoreCommands(CommandRegistry& registry, TokenStore& tokens);

}  // namespace devcloud
