#pragma once

// The verification-code service of the login dialogs: GET /service/checkcode?sessionID=S answers
// a picture (BMP) of a new code for session S, GET /bin/confirm?sessionID=S&code=C answers
// "SUCCESS." when C is that session's code, else "FAILURE.". Test control under
// /_control/verificode (see README.md, "Verification codes").

#include <json/json.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace httplib {
class Server;
}  // namespace httplib

namespace devcloud {

class VerificodeService {
public:
    // A new code for |session| (the fixed code when one is set); the picture's bytes.
    std::string picture(const std::string& session);
    // The confirmation's body for |session| and |code|.
    std::string confirm(const std::string& session, const std::string& code);

    // Control: fixed code ("" = random), delay of every answer, a body that replaces the
    // confirmation's, bytes added after every picture.
    void configure(const Json::Value& spec);
    Json::Value stateJson() const;
    void reset();

    // Holds the caller for the configured delay (released at once by stop()).
    void delay();
    void stop();

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_stopped;
    bool m_stopping = false;
    std::string m_fixedCode;
    int m_delayMs = 0;
    size_t m_pictureTail = 0;  // bytes added after every picture
    bool m_hasConfirmBody = false;
    std::string m_confirmBody;
    std::map<std::string, std::string> m_codes;  // session -> code
    int m_pictures = 0;
    int m_confirms = 0;
    unsigned m_counter = 0;
};

void installVerificode(httplib::Server& svr, VerificodeService& service);

}  // namespace devcloud
