#include "util/string_util.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>
#include <stdexcept>

namespace util {

const std::string base64_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "abcdefghijklmnopqrstuvwxyz"
    "0123456789+/";

namespace string_util_detail {

bool isAlpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isAlnum(unsigned char c) { return isAlpha(c) || isDigit(c); }
bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

}  // namespace string_util_detail

using namespace string_util_detail;

std::string StringUtil::toLowerCase(const std::string& s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

std::string StringUtil::wstringToUtf8(const std::wstring& s) {
    std::string out;
    out.reserve(s.size());
    for (wchar_t wc : s) {
        uint32_t c = static_cast<uint32_t>(wc);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c <= 0xFFFF) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>((0xF0 | (c >> 18)) & 0xFF);
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Continuation bytes are taken by position without checking their form; a
// sequence cut off by the end yields what was assembled and ends decoding.
std::wstring StringUtil::utf8ToWstring(const std::string& s) {
    std::wstring out;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        uint32_t value;
        size_t extra;
        if (b < 0x80) {
            out += static_cast<wchar_t>(b);
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            value = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            value = b & 0x0F;
            extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            value = b & 0x07;
            extra = 3;
        } else {
            out += static_cast<wchar_t>(0xFFFD);
            ++i;
            continue;
        }
        ++i;
        bool truncated = false;
        for (size_t k = 0; k < extra; ++k) {
            if (i >= s.size()) {
                truncated = true;
                break;
            }
            value = (value << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
            ++i;
        }
        out += static_cast<wchar_t>(value);
        if (truncated) break;
    }
    return out;
}

int StringUtil::parsePort(const std::string& text, int defaultPort) {
    if (text.empty()) return defaultPort;
    int value = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    auto [ptr, ec] = std::from_chars(first, last, value, 10);
    if (ec != std::errc() || ptr != last || value < 1 || value > 65535) return defaultPort;
    return value;
}

std::string StringUtil::base64_encode(const std::vector<unsigned char>& data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        uint32_t n = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += base64_chars[(n >> 18) & 63];
        out += base64_chars[(n >> 12) & 63];
        out += base64_chars[(n >> 6) & 63];
        out += base64_chars[n & 63];
    }
    size_t rest = data.size() - i;
    if (rest == 1) {
        uint32_t n = uint32_t(data[i]) << 16;
        out += base64_chars[(n >> 18) & 63];
        out += base64_chars[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t n = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
        out += base64_chars[(n >> 18) & 63];
        out += base64_chars[(n >> 12) & 63];
        out += base64_chars[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string StringUtil::normalize(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == ' ' || c == '-' || c == '_') continue;
        out += lower(c);
    }
    return out;
}

std::string StringUtil::removeExtension(const std::string& s) {
    size_t dot = s.rfind('.');
    if (dot == std::string::npos) return s;
    return s.substr(0, dot);
}

bool StringUtil::containsIgnoreCase(const std::string& text, const std::string& part) {
    return toLowerCase(text).find(toLowerCase(part)) != std::string::npos;
}

bool StringUtil::resilientMatch(const std::string& a, const std::string& b) {
    std::string A = removeExtension(a);
    std::string B = removeExtension(b);
    std::string nA = normalize(A);
    std::string nB = normalize(B);
    if (nA == nB) return true;
    if (nA.find(nB) != std::string::npos || nB.find(nA) != std::string::npos) return true;

    std::vector<std::string> wA = split(toLowerCase(A), ' ');
    std::vector<std::string> wB = split(toLowerCase(B), ' ');
    if (wA.empty() || wB.empty()) return false;
    if (wA.front() == wB.front() && wA.front().size() > 3) return true;

    size_t common = 0;
    for (const auto& w : wA) {
        if (w.size() < 4) continue;
        for (const auto& v : wB) {
            if (v == w) {
                ++common;
                break;
            }
        }
    }
    double m = static_cast<double>(std::min(wA.size(), wB.size()));
    return static_cast<double>(common) >= 0.5 * m;
}

std::vector<std::string> StringUtil::split(const std::string& s, char delimiter) {
    std::vector<std::string> out;
    std::string piece;
    for (char c : s) {
        if (c == delimiter) {
            if (!piece.empty()) out.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) out.push_back(piece);
    return out;
}

bool StringUtil::equalsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string StringUtil::trim(const std::string& s) {
    size_t begin = 0;
    while (begin < s.size() && isSpace(static_cast<unsigned char>(s[begin]))) ++begin;
    size_t end = s.size();
    while (end > begin && isSpace(static_cast<unsigned char>(s[end - 1]))) --end;
    return s.substr(begin, end - begin);
}

std::string StringUtil::to_only_number_str(const std::string& s, size_t limit) {
    std::string out;
    bool anyDigit = false;
    for (char c : s) {
        if (!isDigit(static_cast<unsigned char>(c))) continue;
        anyDigit = true;
        if (out.size() < limit) out += c;
    }
    return anyDigit ? out : "0";
}

std::string StringUtil::sanitizeString(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        size_t len = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
        } else if (b >= 0xF0 && b <= 0xF7) {
            len = 4;
        }
        bool whole = len != 0 && i + len <= s.size();
        for (size_t k = 1; whole && k < len; ++k) {
            whole = isContinuation(static_cast<unsigned char>(s[i + k]));
        }
        if (whole) {
            out.append(s, i, len);
            i += len;
        } else {
            out += '_';
            ++i;
        }
    }
    return out;
}

int StringUtil::calculateLCS(const std::string& a, const std::string& b) {
    // Two rows of the classic table suffice for its last cell.
    std::vector<int> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
        }
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

double StringUtil::calculateLCSRatio(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return 0.0;
    return static_cast<double>(calculateLCS(a, b)) / static_cast<double>(std::min(a.size(), b.size()));
}

double StringUtil::calculatePositionWeightedOverlap(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return 0.0;
    std::set<unsigned char> setA(a.begin(), a.end()), setB(b.begin(), b.end());
    size_t both = 0;
    for (unsigned char c : setA) both += setB.count(c);
    double I = static_cast<double>(both) / static_cast<double>(std::min(setA.size(), setB.size()));
    if (I < 0.3) return 0.0;

    std::vector<std::vector<size_t>> positions(256);
    for (size_t j = 0; j < b.size(); ++j) positions[static_cast<unsigned char>(b[j])].push_back(j);

    const double lenA = static_cast<double>(a.size());
    const double lenB = static_cast<double>(b.size());
    double matched = 0, weightSum = 0, weightedCloseness = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto& js = positions[static_cast<unsigned char>(a[i])];
        if (js.empty()) continue;
        double P = 0.0;
        for (size_t j : js) {
            double d = std::fabs(static_cast<double>(i) / lenA - static_cast<double>(j) / lenB);
            P = std::max(P, 1.0 - std::min(2.0 * d, 1.0));
        }
        double R = 1.0 - static_cast<double>(i) / (2.0 * lenA);
        matched += 1.0;
        weightSum += R;
        weightedCloseness += P * R;
    }
    double N = matched / lenA;
    if (N < 0.4 || weightSum <= 0.0) return 0.0;
    double lengthPenalty = 1.0 - std::min(std::fabs(lenA - lenB) / std::max(lenA, lenB), 1.0);
    return (I + N) * 0.5 * (weightedCloseness / weightSum) * lengthPenalty;
}

std::string StringUtil::urlEncode(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else if (c == ' ') {
            out += "%20";
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string StringUtil::toUnixPath(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\\') c = '/';
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    return out;
}

std::string StringUtil::escape_string(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default: out += c;
        }
    }
    return out;
}

std::string StringUtil::shortenString(const std::string& s, size_t head, size_t tail, char separator) {
    if (tail > s.size()) throw std::out_of_range("shortenString: tail is longer than the string");
    return s.substr(0, std::min(head, s.size())) + separator + s.substr(s.size() - tail);
}

std::string StringUtil::formatBandwidth(uint64_t bitsPerSecond) {
    if (bitsPerSecond < 1024) return std::to_string(bitsPerSecond) + " bps";
    if (bitsPerSecond >= 1048576) return std::to_string(bitsPerSecond / 1048576) + " Mbps";
    return std::to_string(bitsPerSecond / 1024) + " Kbps";
}

std::string StringUtil::sanitizeS3Key(const std::string& s) {
    std::string out(s);
    for (char& ch : out) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (isAlnum(c) || c == '-' || c == '.' || c == '/' || c == '_') continue;
        ch = c == ' ' ? '_' : '-';
    }
    return out;
}

std::string StringUtil::generateRandomId(size_t length) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    uint64_t state = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count() /
        1000);
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        state = (state * 1103515245ULL + 12345ULL) ^ (state >> 16);
        out += alphabet[state % 36];
    }
    return out;
}

std::string StringUtil::toSQLId(const std::string& s) {
    std::string out;
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (isAlnum(c)) {
            out += lower(ch);
        } else if (c == '-' || c == ' ') {
            if (!out.empty() && out.back() != '_') out += '_';
        }
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

std::string StringUtil::toIso8601(int64_t time) {
    if (time <= 0) return "";
    int64_t seconds = time;
    int millis = 0;
    if (time > 100000000000LL) {
        seconds = time / 1000;
        millis = static_cast<int>(time % 1000);
    }
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) return "";
    char buf[32];
    size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
    if (n == 0) return "";
    char ms[16];
    std::snprintf(ms, sizeof(ms), ".%03dZ", millis);
    return std::string(buf, n) + ms;
}

}  // namespace util
