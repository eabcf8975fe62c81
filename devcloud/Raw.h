#pragma once

// Raw test endpoints for the transfer benchmarks: a plain HTTP client (curl) sends bytes to devcloud
// and fetches bytes from it, so that its throughput can be compared with the client's chunk transfers
// on the same server. Not recorded in the request log; no token. See README.md, section "Chunks".
//
//   POST /_control/raw[?store=1][&md5=1]  the body, read in pieces: thrown away, or stored (replacing
//                                         the last stored body); answers {"size":N[,"md5":…][,"stored":true]}
//   GET  /_control/raw?size=N             N bytes of a fixed pattern, streamed
//   GET  /_control/raw                    the last stored body, streamed from disk (404 when none)

namespace httplib {
class Server;
}  // namespace httplib

namespace devcloud {

class ChunkStore;
class Journal;

// Installs the routes; bytes are counted in |journal| ("rawIn", "rawOut"); a stored body is kept in
// |store|'s folder.
void installRaw(httplib::Server& svr, Journal& journal, ChunkStore& store);

}  // namespace devcloud
