/*
 * Issues a picture with a code per session and checks the code a client sends back. picture()
 * stores the code under the session, and confirm() compares and then erases it, both under one
 * mutex. The two client routes compute their answer first, then sit out the configured delay, then
 * send. The control routes change, show or reset the settings, and stop() ends running delays.
 */
#include "Verificode.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

#include "Envelope.h"
#include "JsonReply.h"

namespace devcloud {

namespace {

// BMP numbers are little-endian: 0x1234 is written as the bytes 34 12.
void put16(std::string& out, uint16_t v) {
    out.push_back(char(v & 0xff));
    out.push_back(char(v >> 8));
}
void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(char((v >> (8 * i)) & 0xff));
}

// A 24-bit BMP, 8 x 12 pixels per character of |code|: each character a block whose shade comes
// from its value. Enough for a client to read it as a picture.
std::string bmpOf(const std::string& code) {
    // An empty code still gets one 8-pixel cell, so the width is never zero.
    const uint32_t w = uint32_t(8 * (code.empty() ? 1 : code.size()));
    const uint32_t h = 12;
    // BMP rows are padded to a multiple of 4 bytes. Four characters give 32 pixels and 96 bytes,
    // which already fits; the rounding matters if the cell width changes.
    const uint32_t row = (w * 3 + 3) & ~3u;
    std::string out;
    out += "BM";
    // The pixels start after the 14-byte file header and the 40-byte info header. For four
    // characters the file size is 54 + 96 * 12 = 1206.
    put32(out, 54 + row * h);
    put32(out, 0);
    put32(out, 54);
    put32(out, 40);
    put32(out, w);
    // A positive height means the rows are stored bottom-up, so y = 0 below is the bottom line of
    // the picture.
    put32(out, h);
    put16(out, 1);
    put16(out, 24);
    put32(out, 0);
    put32(out, row * h);
    put32(out, 2835);
    put32(out, 2835);
    put32(out, 0);
    put32(out, 0);
    for (uint32_t y = 0; y < h; ++y) {
        std::string line;
        for (uint32_t x = 0; x < w; ++x) {
            const unsigned char c = code.empty() ? 0 : static_cast<unsigned char>(code[x / 8]);
            // White marks the left edge of each cell and the bottom line. Elsewhere the low byte
            // of the product is the shade: 'A' is 65, 65 * 37 = 2405, which gives 101.
            const char shade = char((x % 8 == 0 || y == 0) ? 255 : (c * 37) & 0xff);
            line.append(3, shade);
        }
        line.resize(row, '\0');
        out += line;
    }
    return out;
}

std::string randomCode(unsigned salt) {
    // Leaves out I, O, 0 and 1, which are easily confused. The -1 below keeps the terminating zero
    // from being picked.
    static const char kChars[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::mt19937 gen(std::random_device{}() ^ salt);
    std::string code;
    for (int i = 0; i < 4; ++i)
        code.push_back(kChars[gen() % (sizeof(kChars) - 1)]);
    return code;
}

}  // namespace

std::string VerificodeService::picture(const std::string& session) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string code = m_fixedCode.empty() ? randomCode(++m_counter) : m_fixedCode;
    // A new picture replaces the session's earlier code, so only the latest one can be confirmed.
    m_codes[session] = code;
    ++m_pictures;
    // The tail lies beyond the size written in the BMP header.
    return bmpOf(code) + std::string(m_pictureTail, '\0');
}

std::string VerificodeService::confirm(const std::string& session, const std::string& code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_confirms;
    // The replacement body comes before the lookup, so the stored code is not used up, though the
    // confirmation is counted.
    if (m_hasConfirmBody)
        return m_confirmBody;
    auto it = m_codes.find(session);
    if (it == m_codes.end() || code.empty() || it->second != code)
        return "FAILURE.";
    // A code is good for one confirmation.
    m_codes.erase(it);
    return "SUCCESS.";
}

// Each key is applied by itself; one that is absent or of another type leaves its setting alone.
// Negative numbers become 0.
void VerificodeService::configure(const Json::Value& spec) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (spec["code"].isString())
        m_fixedCode = spec["code"].asString();
    if (spec["pictureTail"].isIntegral())
        m_pictureTail = size_t(std::max(0, spec["pictureTail"].asInt()));
    if (spec["delayMs"].isIntegral())
        m_delayMs = std::max(0, spec["delayMs"].asInt());
    // A text, even an empty one, replaces the answer and an explicit null restores the normal one.
    // isMember is needed because an absent key also reads as null.
    if (spec["confirmBody"].isString()) {
        m_hasConfirmBody = true;
        m_confirmBody = spec["confirmBody"].asString();
    } else if (spec.isMember("confirmBody") && spec["confirmBody"].isNull()) {
        m_hasConfirmBody = false;
    }
}

Json::Value VerificodeService::stateJson() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value v(Json::objectValue);
    Json::Value sessions(Json::objectValue);
    for (const auto& entry : m_codes)
        sessions[entry.first] = entry.second;
    v["sessions"] = sessions;
    v["pictures"] = m_pictures;
    v["confirms"] = m_confirms;
    v["delayMs"] = m_delayMs;
    return v;
}

// m_stopping is not cleared, so delays stay off after stop().
void VerificodeService::reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fixedCode.clear();
    m_delayMs = 0;
    m_pictureTail = 0;
    m_hasConfirmBody = false;
    m_confirmBody.clear();
    m_codes.clear();
    m_pictures = 0;
    m_confirms = 0;
}

void VerificodeService::delay() {
    std::unique_lock<std::mutex> lock(m_mutex);
    const int ms = m_delayMs;
    // The wait releases the mutex, so other requests proceed during a delay. The predicate ignores
    // spurious wakeups and returns at once if stop() has already run.
    if (ms > 0)
        m_stopped.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping; });
}

void VerificodeService::stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
    m_stopped.notify_all();
}

// The handlers hold a reference, so |service| must outlive their use by the server.
void installVerificode(httplib::Server& svr, VerificodeService& service) {
    svr.Get("/service/checkcode", [&service](const httplib::Request& req, httplib::Response& res) {
        const std::string session = req.get_param_value("sessionID");
        if (session.empty())
            return sendError(res, 400, "sessionID missing");
        // The code is stored before the delay, so the state route shows it while the picture is
        // still held back.
        const std::string body = service.picture(session);
        service.delay();
        res.set_content(body, "image/bmp");
    });
    svr.Get("/bin/confirm", [&service](const httplib::Request& req, httplib::Response& res) {
        const std::string body =
            service.confirm(req.get_param_value("sessionID"), req.get_param_value("code"));
        service.delay();
        res.set_content(body, "text/plain");
    });
    svr.Post("/_control/verificode", [&service](const httplib::Request& req, httplib::Response& res) {
        Json::Value spec;
        std::string err;
        if (!parseJsonObject(req.body, spec, err))
            return sendError(res, 400, err);
        service.configure(spec);
        sendJson(res, 200, service.stateJson());
    });
    svr.Get("/_control/verificode", [&service](const httplib::Request&, httplib::Response& res) {
        sendJson(res, 200, service.stateJson());
    });
    svr.Delete("/_control/verificode", [&service](const httplib::Request&, httplib::Response& res) {
        service.reset();
        sendJson(res, 200, service.stateJson());
    });
}

}  // namespace devcloud
