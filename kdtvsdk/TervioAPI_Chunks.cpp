// Chunk upload and download: the asynchronous old-API pipeline over the chunk handlers.
#include "kdtvsdk/ChunkHandlers.h"
#include "kdtvsdk/CurlChunkTransport.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/internal/TervioEnvelope.h"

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

int TervioAPI::postChunk(AsyncHandler* handler, const RawHeaderPairList& headers, bool progress,
                         bool upload) {
    // The body is sent from the handler's own bytes and the reply written into its buffer.
    return CurlChunkTransport::instance().post(TervioEnvelope::commandUrl(), headers, handler->getPostData(),
                                               handler->getPostDataSize(), handler->getRecvHeaders(),
                                               handler->getRecvBuff(), handler->getBuffMaxSize(),
                                               handler->recvDataSize(), this, handler, progress, upload);
}

void TervioAPI::abortChunks(const QVector<QObject*>& handlers) {
    if (CurlChunkTransport* transport = CurlChunkTransport::existing()) {
        transport->abort(this, handlers);
    }
}
