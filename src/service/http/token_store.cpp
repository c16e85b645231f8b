#include "service/http/token_store.h"

#include <chrono>
#include <ctime>
#include <cstdint>
#include <initializer_list>
#include <mutex>

#include <nlohmann/json.hpp>

#include "service/http/http_server_detail.h"

namespace corvanta::service {

namespace {

constexpr uint64_t kSteamId64Base = 76561197960265728ULL;

int64_t nowUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The first non-empty string among the keys of an object.
bool readName(const nlohmann::json& value, std::initializer_list<const char*> keys, std::string& out) {
  if (!value.is_object()) return false;
  for (const char* key : keys) {
    const auto it = value.find(key);
    if (it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      out = it->get<std::string>();
      return true;
    }
  }
  return false;
}

// The first key of an object whose integer or string value is a Steam id.
bool readSteamId(const nlohmann::json& value, std::initializer_list<const char*> keys, std::string& out) {
  if (!value.is_object()) return false;
  for (const char* key : keys) {
    const auto it = value.find(key);
    if (it == value.end()) continue;
    std::string text;
    if (it->is_number_unsigned()) {
      text = std::to_string(it->get<uint64_t>());
    } else if (it->is_number_integer()) {
      text = std::to_string(it->get<int64_t>());
    } else if (it->is_string()) {
      text = it->get<std::string>();
    }
    if (text.empty()) continue;
    std::string id = detail::normalizeSteamId(text);
    if (!id.empty()) {
      out = std::move(id);
      return true;
    }
  }
  return false;
}

std::string identityProvider(const nlohmann::json& identity) {
  if (!identity.is_object()) return {};
  for (const char* key : {"provider", "provider_id", "idp"}) {
    const auto it = identity.find(key);
    if (it != identity.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

std::string asciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

const std::initializer_list<const char*> kSteamIdKeys = {"steam_user_id", "steam_id3", "steamId3", "steam_id",
                                                         "steamId"};

}  // namespace

TokenStore& TokenStore::instance() {
  static TokenStore store;
  return store;
}

void TokenStore::setToken(const std::string& token) {
  std::unique_lock lock(lock_);
  token_ = token;
  userId_.clear();
  steamUsername_.clear();
  steamId_.clear();
  exp_ = 0;
  expUnreadable_ = false;
  decodeClaimsLocked();
}

// Each claim is read on its own and only when it has the expected type: a
// wrongly typed claim must not leave the others, above all "exp", unread.
void TokenStore::decodeClaimsLocked() {
  std::string segment;
  if (!detail::jwtPayloadSegment(token_, segment)) return;
  nlohmann::json payload;
  try {
    payload = nlohmann::json::parse(detail::base64UrlDecode(segment));
  } catch (const std::exception&) {
    return;
  }
  if (!payload.is_object()) return;

  if (const auto sub = payload.find("sub"); sub != payload.end() && sub->is_string()) userId_ = sub->get<std::string>();

  if (const auto exp = payload.find("exp"); exp != payload.end()) {
    const auto seconds = http_server_detail::saturatingInteger<int64_t>(*exp);
    if (seconds) {
      exp_ = *seconds;
    } else {
      expUnreadable_ = true;
    }
  }

  if (const auto meta = payload.find("user_metadata"); meta != payload.end()) {
    readName(
        *meta,
        {"steam_username", "steamUsername", "preferred_username", "username", "display_name", "displayName", "name"},
        steamUsername_);
    readSteamId(*meta, kSteamIdKeys, steamId_);
  }
  if (steamUsername_.empty()) readName(payload, {"preferred_username", "user_name", "username"}, steamUsername_);
  if (steamId_.empty()) {
    if (const auto app = payload.find("app_metadata"); app != payload.end()) readSteamId(*app, kSteamIdKeys, steamId_);
  }
  if (steamId_.empty()) readSteamId(payload, kSteamIdKeys, steamId_);
  if (steamId_.empty()) {
    const auto identities = payload.find("identities");
    if (identities != payload.end() && identities->is_array()) {
      for (const auto& identity : *identities) {
        const std::string provider = asciiLower(identityProvider(identity));
        if (!provider.empty() && provider != "steam") continue;
        if (readSteamId(identity, {"id", "user_id", "provider_id"}, steamId_)) break;
        if (identity.is_object()) {
          const auto data = identity.find("identity_data");
          if (data != identity.end() && data->is_object() &&
              readSteamId(*data, {"sub", "steamid", "steam_id", "steamId"}, steamId_)) {
            break;
          }
        }
      }
    }
  }
}

void TokenStore::clear() {
  std::unique_lock lock(lock_);
  token_.clear();
  userId_.clear();
  steamUsername_.clear();
  steamId_.clear();
  exp_ = 0;
  expUnreadable_ = false;
}

std::string TokenStore::getToken() const {
  std::shared_lock lock(lock_);
  return token_;
}

std::string TokenStore::userId() const {
  std::shared_lock lock(lock_);
  return userId_;
}

std::string TokenStore::steamUsername() const {
  std::shared_lock lock(lock_);
  return steamUsername_;
}

std::string TokenStore::steamId() const {
  std::shared_lock lock(lock_);
  return steamId_;
}

int64_t TokenStore::expiresAt() const {
  std::shared_lock lock(lock_);
  return exp_;
}

bool TokenStore::hasValidToken() const { return hasValidTokenAt(nowUnixSeconds()); }

bool TokenStore::hasValidTokenAt(int64_t nowSeconds) const {
  std::shared_lock lock(lock_);
  if (token_.empty() || expUnreadable_) return false;
  return exp_ == 0 || nowSeconds < exp_;
}

std::optional<SignInRefusal> signInRefusal(const std::string& token, int64_t nowSeconds) {
  std::string segment;
  nlohmann::json payload;
  if (detail::jwtPayloadSegment(token, segment)) {
    payload = nlohmann::json::parse(detail::base64UrlDecode(segment), nullptr, false);
  }
  if (!payload.is_object()) {
    return SignInRefusal{400, "TOKEN_NOT_JWT",
                         "Sign-in refused: the token is not a JWT (three base64url parts joined by dots, the middle "
                         "one a JSON object of claims)"};
  }
  const auto exp = payload.find("exp");
  if (exp == payload.end()) return std::nullopt;  // a token without an expiry never expires
  const auto seconds = http_server_detail::saturatingInteger<int64_t>(*exp);
  if (!seconds) {
    return SignInRefusal{400, "TOKEN_BAD_EXPIRY", "Sign-in refused: the token's \"exp\" claim is not a number of seconds"};
  }
  if (*seconds != 0 && nowSeconds >= *seconds) {
    const std::time_t at = static_cast<std::time_t>(*seconds);
    std::tm utc{};
    char when[32] = "a time out of range";
    if (gmtime_r(&at, &utc) != nullptr) std::strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S UTC", &utc);
    return SignInRefusal{401, "TOKEN_EXPIRED",
                         std::string("Sign-in refused: the token expired at ") + when + "; sign in again for a fresh one"};
  }
  return std::nullopt;
}

std::optional<SignInRefusal> signInRefusal(const std::string& token) { return signInRefusal(token, nowUnixSeconds()); }

namespace detail {

std::string base64UrlDecode(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t accumulator = 0;
  int pending = 0;
  for (char c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
    if (c == '=') break;
    const auto index = kAlphabet.find(c);
    if (index == std::string::npos) continue;
    accumulator = ((accumulator << 6) | static_cast<uint32_t>(index)) & 0xFFFFFFu;
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<char>((accumulator >> pending) & 0xFFu));
    }
  }
  return out;
}

std::string normalizeSteamId(const std::string& text) {
  const char* const kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  const std::string digits = text.substr(first, last - first + 1);
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
  }
  if (digits.size() < 16) return digits;
  uint64_t value = 0;
  for (char c : digits) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return {};
    value = value * 10 + d;
  }
  if (value >= kSteamId64Base) return std::to_string(value - kSteamId64Base);
  return digits;
}

bool jwtPayloadSegment(const std::string& token, std::string& segment) {
  const auto first = token.find('.');
  if (first == std::string::npos || first + 1 >= token.size()) return false;
  const auto second = token.find('.', first + 1);
  if (second == std::string::npos || second == first + 1) return false;
  segment = token.substr(first + 1, second - first - 1);
  return true;
}

}  // namespace detail

}  // namespace corvanta::service
