#pragma once

// The test-control API under /_control/ (JSON in and out; never recorded in the request log).

#include <string>

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace devcloud {

struct State;

// The routes of the control API.
void installControl(httplib::Server& svr, State& state);
// POST routes.
void handleControlPost(const std::string& path, const std::string& body, httplib::Response& res,
                       State& state);

}  // namespace devcloud
