// A program linked as the client is, whose own code calls none of the socket functions that the
// speed limiter defines (nor anything else of the limiter's library): see the link-order test in
// SpeedLimitTest.cpp.

int main() {
    return 0;
}
