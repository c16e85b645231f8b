// The user's sign-in token (a JWT) for the life of the process, in memory
// only, with the claims decoded from its payload: user id ("sub"), a user
// name, a Steam id and the expiry ("exp"). The signature is never checked.
//
// Threads: HTTP workers (sign-in, status and every authenticated request),
// the upload worker and the log exporter, all at once. One reader-writer
// lock guards every field; setToken holds it exclusively for the whole
// decode, so no reader sees a token with another token's claims.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>

namespace corvanta::service {

class TokenStore {
 public:
  static TokenStore& instance();

  // Stores any text; claims that do not decode stay empty.
  void setToken(const std::string& token);
  void clear();

  std::string getToken() const;
  std::string userId() const;
  std::string steamUsername() const;
  std::string steamId() const;
  // The "exp" claim in Unix seconds; 0 when none is known.
  int64_t expiresAt() const;

  // A token is stored and has not expired (one without "exp" never does;
  // one whose "exp" is not a number counts as expired).
  bool hasValidToken() const;
  // The same test at a given wall-clock second.
  bool hasValidTokenAt(int64_t nowSeconds) const;

  TokenStore() = default;
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

 private:
  void decodeClaimsLocked();

  mutable std::shared_mutex lock_;
  std::string token_;
  std::string userId_;
  std::string steamUsername_;
  std::string steamId_;
  int64_t exp_ = 0;
  bool expUnreadable_ = false;  // "exp" present but not a number
};

// Why a token handed over at sign-in cannot sign anybody in: it is not a
// JWT (no payload part that decodes to a JSON object of claims), its "exp"
// is not a number, or that time has passed. The sign-in routes refuse such a
// token before anything is stored.
struct SignInRefusal {
  int status = 400;   // 400 for a token that is no JWT, 401 for an expired one
  std::string code;   // "TOKEN_NOT_JWT", "TOKEN_BAD_EXPIRY", "TOKEN_EXPIRED"
  std::string message;
};
std::optional<SignInRefusal> signInRefusal(const std::string& token, int64_t nowSeconds);
std::optional<SignInRefusal> signInRefusal(const std::string& token);  // now

namespace detail {

// base64url (either alphabet, padding optional; characters outside the
// alphabet are skipped, decoding stops at the first "="). Never fails.
std::string base64UrlDecode(const std::string& text);

// The Steam account number in a Steam id text: digits only after trimming;
// 64-bit ids (from 76561197960265728 on) become the account number; shorter
// or smaller ids stay as they are. Empty when the text is no id.
std::string normalizeSteamId(const std::string& text);

// The payload part of a JWT, still encoded: the non-empty text between its
// first two dots. False when the token has no such part.
bool jwtPayloadSegment(const std::string& token, std::string& segment);

}  // namespace detail

}  // namespace corvanta::service
