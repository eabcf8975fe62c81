#pragma once

// The encoder and RTSP output of a screen-sharing stream. Its implementation lives in a module
// loaded on the first stream (libkdmediaenc.so), the only part of the client that links FFmpeg,
// so that FFmpeg and its many libraries stay out of memory while no show runs.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class IStreamEncoder {
public:
    virtual ~IStreamEncoder() = default;

    // Opens the RTSP output at |address| (TCP interleaved) with an H.264 encoder of |width| x
    // |height| at ten pictures a second. While |opening| is set, clearing |running| cuts the
    // connection attempt short; both outlive the encoder. False when the stream could not be opened.
    virtual bool open(const std::string& address, int width, int height, const std::atomic<bool>& running,
                      const std::atomic<bool>& opening) = 0;
    // Encodes one BGRA picture (scaled to the encoder's size) taken |elapsedMs| after the first
    // and writes the packets that are ready.
    virtual bool encode(const uint8_t* bgra, int width, int height, int stride, int64_t elapsedMs) = 0;
    // Writes the pictures still held by the encoder and the trailer (once; nothing when the stream
    // never opened).
    virtual void close() = 0;
};

// The module's factory ("kdCreateStreamEncoder"). Its first call also routes FFmpeg's log
// through medialog::maskCredentials.
extern "C" {
typedef IStreamEncoder* (*KdCreateStreamEncoderFn)();
}
constexpr const char* kStreamEncoderFactoryName = "kdCreateStreamEncoder";
constexpr const char* kStreamEncoderModuleName = "libkdmediaenc.so";

namespace mediaenc {

// A new encoder from the module, which is loaded from the folder of the library (or program) that
// holds this code, or from ../lib when that is a program in bin/; null when it cannot be loaded.
std::unique_ptr<IStreamEncoder> createStreamEncoder();

// The absolute paths the module is looked for at, in order.
std::vector<std::string> moduleCandidates();
// The factory of the first of |paths| that loads as the module; null (with a message) when none does.
KdCreateStreamEncoderFn loadFactory(const std::vector<std::string>& paths);

}  // namespace mediaenc
