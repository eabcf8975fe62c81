/*
 * Keeps two tables keyed by command number, handlers and scripted replies, behind one mutex, and
 * maps request numbers to response numbers through a fixed table that needs no lock. Lookups hand
 * out copies, so a caller can go on using a handler or reply after the lock is released, even if
 * the entry is replaced meanwhile. Clearing the scripted replies leaves the handlers in place.
 * Command 1600 is registered here with a handler that reads the token store.
 */
#include "Commands.h"

#include "Tokens.h"

namespace devcloud {

std::optional<int> CommandRegistry::responseCommand(int command) {
    // The pairs are spelled out because no single rule gives them: 1 goes to 2 and 10 to 20, but
    // 710 goes to 810.
    static const std::map<int, int> table = {
        {1, 2},       {3, 4},       {5, 6},       {10, 20},       {50, 60},      {100, 200},
        {300, 400},   {500, 600},   {700, 800},   {710, 810},     {1000, 1100},  {1200, 1300},
        {1600, 1700}, {1800, 1900}, {3000, 3100}, {3200, 3300},   {3400, 3500},  {4000, 4100},
        {8000, 8100}, {9200, 9300}, {9800, 9900}, {14000, 15000}, {28000, 29000}};
    auto it = table.find(command);
    if (it == table.end())
        return std::nullopt;
    return it->second;
}

void CommandRegistry::add(int command, CommandSpec spec) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second add() for the same number replaces the earlier handler.
    m_specs[command] = std::move(spec);
}

std::optional<CommandSpec> CommandRegistry::find(int command) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_specs.find(command);
    if (it == m_specs.end())
        return std::nullopt;
    return it->second;
}

void CommandRegistry::setScripted(int command, const CommandReply& reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scripted[command] = reply;
}

std::optional<CommandReply> CommandRegistry::scripted(int command) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_scripted.find(command);
    if (it == m_scripted.end())
        return std::nullopt;
    return it->second;
}

void CommandRegistry::clearScripted() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scripted.clear();
}

// The handler keeps a reference to |tokens|, so the store must outlive the registry and the specs
// copied out of it.
void registerCoreCommands(CommandRegistry& registry, TokenStore& tokens) {
    // User information for the token in use; "msg" holds a JSON text of its own.
    registry.add(1600, CommandSpec{[&tokens](const CommandRequest& req) {
                                       Json::Value msg(Json::objectValue);
                                       std::optional<User> user = tokens.userById(req.userId);
                                       msg["id"] = static_cast<Json::Int64>(req.userId);
                                       // An id without a user record still gets a normal reply,
                                       // with empty features and errorCode 0.
                                       msg["features"] = user ? user->features : std::string();
                                       msg["errorCode"] = 0;
                                       Json::Value body(Json::objectValue);
                                       // The object is written to text first and then stored as a
                                       // string, so it is encoded twice: the body looks like
                                       // {"msg":"{\"errorCode\":0,...}"} and a client has to parse
                                       // "msg" again.
                                       body["msg"] = jsonText(msg);
                                       CommandReply reply;
                                       reply.body = jsonText(body);
                                       return reply;
                                   },
                                   true, false});
}

}  // namespace devcloud
