/*
 * Drives a devcloud model inside the test process. The constructor binds the command handlers to
 * the model and installs a publisher; call() wraps the JSON text in an envelope, finds the handler
 * by its command number and parses what it returns. Announced items gather in a list guarded by a
 * mutex until takePushed() drains it. The model and the registry are public, so tests can also
 * change settings or store bytes directly.
 */
#pragma once

// Runs the model's command handlers directly (no HTTP): a request JSON in, reply header "e" and
// reply JSON out. Push items the model announces are recorded.

#include <gtest/gtest.h>

#include <json/json.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Commands.h"
#include "Envelope.h"
#include "Model.h"
#include "ModelCommands.h"
#include "common/support/DevCloudJson.h"

namespace kdtest {

class ModelHarness {
public:
    struct Reply {
        std::string e;  // empty: success
        Json::Value body;
    };
    struct Pushed {
        Json::Value item;
        int64_t target = 0;
    };

    ModelHarness() {
        devcloud::registerModelCommands(registry, model);
        // The callback keeps this, so the harness has to outlive every publishing call.
        model.setPublisher([this](const Json::Value& item, int64_t target) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pushed.push_back(Pushed{item, target});
        });
    }

    Reply call(int command, int64_t userId, std::optional<int64_t> tuid, const std::string& json = "{}") {
        devcloud::Envelope env;
        env.form = devcloud::Envelope::Form::C;
        env.jsonText = json;
        std::string err;
        EXPECT_TRUE(devcloud::parseJsonObject(json, env.json, err)) << err << ": " << json;
        devcloud::CommandRequest req;
        req.command = command;
        req.userId = userId;
        req.tuid = tuid;
        req.envelope = &env;
        std::optional<devcloud::CommandSpec> spec = registry.find(command);
        Reply reply;
        // The failure is recorded here because the empty e of the returned Reply would read as
        // success.
        if (!spec) {
            ADD_FAILURE() << "no handler for " << command;
            return reply;
        }
        devcloud::CommandReply r = spec->handler(req);
        reply.e = r.e.value_or(std::string());
        EXPECT_TRUE(devcloud::parseJsonObject(r.body, reply.body, err)) << err << ": " << r.body;
        return reply;
    }

    std::vector<Pushed> takePushed() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Pushed> out;
        // Swapping empties the record, so the next call returns only what was announced since.
        out.swap(m_pushed);
        return out;
    }

    devcloud::Model model;
    devcloud::CommandRegistry registry;

private:
    std::mutex m_mutex;
    std::vector<Pushed> m_pushed;
};

}  // namespace kdtest
