#pragma once
// Stateless string helpers. Byte strings are UTF-8 where text is meant; wide
// strings hold one code point per element. Case mapping and character
// classes are ASCII only (the C locale).
//
// Threads: any; nothing is shared.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace util {

// The base64 alphabet of RFC 4648.
extern const std::string base64_chars;

class StringUtil {
public:
    static std::string toLowerCase(const std::string& s);
    static std::string wstringToUtf8(const std::wstring& s);
    // Lenient: never fails; see the notes in the source for malformed input.
    static std::wstring utf8ToWstring(const std::string& s);
    // The whole text as a decimal port 1..65535, else the default.
    static int parsePort(const std::string& text, int defaultPort);

    static std::string base64_encode(const std::vector<unsigned char>& data);
    static std::string normalize(const std::string& s);
    static std::string removeExtension(const std::string& s);
    static bool containsIgnoreCase(const std::string& text, const std::string& part);
    static bool resilientMatch(const std::string& a, const std::string& b);
    static std::vector<std::string> split(const std::string& s, char delimiter);
    static bool equalsIgnoreCase(const std::string& a, const std::string& b);
    static std::string trim(const std::string& s);
    static std::string to_only_number_str(const std::string& s, size_t limit);
    static std::string sanitizeString(const std::string& s);
    static int calculateLCS(const std::string& a, const std::string& b);
    static double calculateLCSRatio(const std::string& a, const std::string& b);
    static double calculatePositionWeightedOverlap(const std::string& a, const std::string& b);
    static std::string urlEncode(const std::string& s);
    static std::string toUnixPath(const std::string& s);
    static std::string escape_string(const std::string& s);
    // Throws std::out_of_range when tail is longer than s.
    static std::string shortenString(const std::string& s, size_t head, size_t tail, char separator);
    static std::string formatBandwidth(uint64_t bitsPerSecond);
    static std::string sanitizeS3Key(const std::string& s);
    // Not cryptographically random; two calls in the same microsecond agree.
    static std::string generateRandomId(size_t length);
    static std::string toSQLId(const std::string& s);
    // Seconds up to 100000000000, milliseconds above; empty for 0 or less.
    static std::string toIso8601(int64_t time);
};

}  // namespace util
