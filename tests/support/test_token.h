#pragma once
// base64url and sign-in tokens, for the tests and the benchmarks that sign in
// to a service (the service never checks a token's signature).

#include <cstdint>
#include <string>

namespace corvanta_test {

// base64url of the bytes, with or without "=" padding.
inline std::string base64Url(const std::string& bytes, bool padded = false) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t value = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        value = (value << 8) | c;
        for (bits += 8; bits >= 6; bits -= 6) out.push_back(alphabet[(value >> (bits - 6)) & 0x3F]);
    }
    if (bits > 0) out.push_back(alphabet[(value << (6 - bits)) & 0x3F]);
    if (padded) out.append((4 - out.size() % 4) % 4, '=');
    return out;
}

}  // namespace corvanta_test
