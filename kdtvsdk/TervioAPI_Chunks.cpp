// Chunk upload and download: the asynchronous old-API pipeline over the chunk handlers.
#include "kdtvsdk/ChunkHandlers.h"
#include "kdtvsdk/TervioAPI.h"

int TervioAPI::sendChunk(CSendChunkHandler* handler) {
    // The body is assembled here, once; the pipeline posts the handler's bytes in place.
    const int packed = handler->pack();
    if (packed != KD_OK) {
        return packed;
    }
    return asyncProcess(handler, false);
}

int TervioAPI::recvChunk(CRecvChunkHandler* handler) {
    return asyncProcess(handler, true);
}
