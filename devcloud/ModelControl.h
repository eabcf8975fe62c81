#pragma once

// Test-control routes of the space and file model under /_control/model/ (see README.md, "Model").

namespace httplib {
class Server;
}  // namespace httplib

namespace devcloud {

class Model;

void installModelControl(httplib::Server& svr, Model& model);

}  // namespace devcloud
