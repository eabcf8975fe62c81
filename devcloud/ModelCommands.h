#pragma once

// The old-API commands answered from the space and file model.

namespace devcloud {

class CommandRegistry;
class Model;

// Commands 1, 3, 5, 10, 50, 100, 500, 700, 710, 1000, 1800, 3000, 3200, 3400, 4000, 8000 and 28000.
void registerModelCommands(CommandRegistry& registry, Model& model);

}  // namespace devcloud
