#pragma once

// Commands 300 (upload one chunk) and 1200 (download one chunk), answered from the model's
// registrations; see README.md, section "Chunks".

#include <cstdint>
#include <string>

namespace devcloud {

class CommandRegistry;
class Journal;
class Model;
struct Chunk;

// Registers 300 and 1200. Chunk bytes are counted in |journal| ("chunkIn", "chunkOut"), and every accepted
// upload goes to its upload log (with whether the chunk's bytes were held already).
void registerChunkCommands(CommandRegistry& registry, Model& model, Journal& journal);

// The registration of chunk |chunkId| as a chunk of file |fileId| in |space| (its size, MD5 and
// whether its bytes are held); false when the chunk belongs to no version of that file. A chunk of the
// pending version is preferred over the same id in older versions. |version| (when given) gets the number
// of the version the registration was taken from.
bool findRegisteredChunk(const Model& model, int64_t space, int64_t fileId, int64_t chunkId, Chunk& out,
                         int64_t* version = nullptr);

}  // namespace devcloud
