// The sign-in token store: which claims a token yields (each read on its
// own, so one wrongly typed claim leaves the others intact), its validity at
// the expiry boundary, Steam id normalisation and base64url decoding.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "service/http/token_store.h"

namespace {

using corvanta::service::TokenStore;
namespace detail = corvanta::service::detail;
using corvanta_test::makeJwt;

class TokenStoreTest : public ::testing::Test {
 protected:
  void TearDown() override { store().clear(); }
  static TokenStore& store() { return TokenStore::instance(); }
};

TEST_F(TokenStoreTest, ClaimsOfAToken) {
  struct Case {
    const char* name;
    std::string token;
    std::string userId;
    std::string userName;
    std::string steamId;
    int64_t exp;
  };
  const std::vector<Case> cases = {
      {"plain claims", makeJwt({{"sub", "u-1"}, {"exp", 1900000000}}), "u-1", "", "", 1900000000},
      {"not a JWT", "opaque", "", "", "", 0},
      {"one dot", "a.b", "", "", "", 0},
      {"payload not JSON", "a." + corvanta_test::base64Url("{oops") + ".c", "", "", "", 0},
      {"payload an array", makeJwt(nlohmann::json::array({1, 2})), "", "", "", 0},
      {"padded base64url", makeJwt({{"sub", "padded-user-id"}}, true), "padded-user-id", "", "", 0},
      // A wrongly typed claim is skipped; the ones after it are still read.
      {"numeric sub", makeJwt({{"sub", 42}, {"exp", 1900000000}, {"preferred_username", "n"}}), "", "n", "",
       1900000000},
      {"exp with a fraction", makeJwt({{"exp", 1900000000.75}}), "", "", "", 1900000000},
      {"exp beyond 64 bits", makeJwt({{"exp", 1e30}}), "", "", "", INT64_MAX},
      {"user name from metadata, empty ones passed over",
       makeJwt({{"user_metadata", {{"steam_username", ""}, {"username", "player"}, {"name", "Full Name"}}},
                {"preferred_username", "top"}}),
       "", "player", "", 0},
      {"name of another type passed over", makeJwt({{"user_metadata", {{"steam_username", 5}, {"name", "x"}}}}), "",
       "x", "", 0},
      {"user name from the payload", makeJwt({{"user_name", "second"}, {"username", "third"}}), "", "second", "", 0},
      {"64-bit Steam id as a number", makeJwt({{"user_metadata", {{"steam_id", 76561197960265738ULL}}}}), "", "", "10",
       0},
      {"64-bit Steam id as padded text", makeJwt({{"user_metadata", {{"steamId", " 76561197960265728\t"}}}}), "", "",
       "0", 0},
      {"short id unchanged", makeJwt({{"app_metadata", {{"steam_id3", "12345"}}}}), "", "", "12345", 0},
      {"bad text tries the next key", makeJwt({{"steam_user_id", "STEAM_0:1"}, {"steam_id", "777"}}), "", "", "777", 0},
      {"21 digits are no id", makeJwt({{"steam_id", "123456789012345678901"}}), "", "", "", 0},
      {"float id is no id", makeJwt({{"steam_id", 5.0}}), "", "", "", 0},
      {"metadata wins over app metadata",
       makeJwt({{"user_metadata", {{"steam_id", "1"}}}, {"app_metadata", {{"steam_id", "2"}}}}), "", "", "1", 0},
      {"identity with steam provider in any case",
       makeJwt({{"identities",
                 {{{"provider", "discord"}, {"id", "999"}}, {{"provider", "StEaM"}, {"id", "76561197960265829"}}}}}),
       "", "", "101", 0},
      {"identity without provider, from identity data",
       makeJwt({{"identities", {{{"identity_data", {{"steamid", "4242"}}}}}}}), "", "", "4242", 0},
      {"identity provider from idp", makeJwt({{"identities", {{{"idp", "other"}, {"id", "5"}}}}}), "", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store().setToken(c.token);
    EXPECT_EQ(store().getToken(), c.token);
    EXPECT_EQ(store().userId(), c.userId);
    EXPECT_EQ(store().steamUsername(), c.userName);
    EXPECT_EQ(store().steamId(), c.steamId);
    EXPECT_EQ(store().expiresAt(), c.exp);
  }
}

// A token that carries an expiry must never count as valid for ever, however
// its other claims are typed.
TEST_F(TokenStoreTest, ValidityAtTheExpiryBoundary) {
  const int64_t now = 1800000000;
  struct Case {
    const char* name;
    std::string token;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"expires next second", makeJwt({{"exp", now + 1}}), true},
      {"expires this second", makeJwt({{"exp", now}}), false},
      {"expired long ago", makeJwt({{"sub", "u"}, {"exp", 1}}), false},
      {"numeric sub does not hide exp", makeJwt({{"sub", 7}, {"exp", 1}}), false},
      {"object sub does not hide exp", makeJwt({{"sub", {{"a", 1}}}, {"exp", 1}}), false},
      {"exp as text", makeJwt({{"sub", "u"}, {"exp", "9999999999"}}), false},
      {"exp null", makeJwt({{"exp", nullptr}}), false},
      {"no exp", makeJwt({{"sub", "u"}}), true},
      {"undecodable token", "opaque", true},
      {"empty token", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store().setToken(c.token);
    EXPECT_EQ(store().hasValidTokenAt(now), c.valid);
  }
}

TEST_F(TokenStoreTest, ClearForgetsEverythingAndANewTokenReplacesAllClaims) {
  store().setToken(makeJwt({{"sub", "a"}, {"exp", 1900000000}, {"username", "n"}, {"steam_id", "1"}}));
  store().setToken(makeJwt({{"sub", "b"}}));
  EXPECT_EQ(store().userId(), "b");
  EXPECT_EQ(store().steamUsername(), "");
  EXPECT_EQ(store().steamId(), "");
  EXPECT_EQ(store().expiresAt(), 0);
  store().setToken(makeJwt({{"sub", "c"}, {"exp", "bad"}}));
  store().clear();
  EXPECT_EQ(store().getToken(), "");
  EXPECT_EQ(store().userId(), "");
  EXPECT_EQ(store().steamUsername(), "");
  EXPECT_EQ(store().expiresAt(), 0);
  EXPECT_FALSE(store().hasValidToken());
  store().setToken("opaque");
  EXPECT_TRUE(store().hasValidToken()) << "clear must not leave the unreadable-expiry mark behind";
}

// What the sign-in routes refuse before anything is stored: a token that is
// not a JWT, one whose expiry is no number, one that has expired.
TEST(SignInRefusalTest, NotAJwtOrExpiredIsRefusedWithItsCode) {
  const int64_t now = 1800000000;
  struct Case {
    const char* name;
    std::string token;
    const char* code;  // nullptr: accepted
    int status;
  };
  const std::vector<Case> cases = {
      {"valid", makeJwt({{"sub", "u"}, {"exp", now + 1}}), nullptr, 0},
      {"no expiry", makeJwt({{"sub", "u"}}), nullptr, 0},
      {"expiry 0 (none known)", makeJwt({{"exp", 0}}), nullptr, 0},
      {"opaque text", "abc", "TOKEN_NOT_JWT", 400},
      {"one dot", "abc.def", "TOKEN_NOT_JWT", 400},
      {"empty payload", "abc..def", "TOKEN_NOT_JWT", 400},
      {"payload not JSON", "e30." + std::string("bm90IGpzb24") + ".sig", "TOKEN_NOT_JWT", 400},
      {"payload an array", "e30.WzFd.sig", "TOKEN_NOT_JWT", 400},
      {"exp as text", makeJwt({{"exp", "soon"}}), "TOKEN_BAD_EXPIRY", 400},
      {"exp null", makeJwt({{"exp", nullptr}}), "TOKEN_BAD_EXPIRY", 400},
      {"expires this second", makeJwt({{"sub", "u"}, {"exp", now}}), "TOKEN_EXPIRED", 401},
      {"expired long ago", makeJwt({{"exp", 1}}), "TOKEN_EXPIRED", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = corvanta::service::signInRefusal(c.token, now);
    ASSERT_EQ(refused.has_value(), c.code != nullptr);
    if (!refused) continue;
    EXPECT_EQ(refused->code, c.code);
    EXPECT_EQ(refused->status, c.status);
    EXPECT_EQ(refused->message.rfind("Sign-in refused: ", 0), 0u) << refused->message;
  }
  EXPECT_EQ(corvanta::service::signInRefusal(makeJwt({{"exp", 1}}), now)->message,
            "Sign-in refused: the token expired at 1970-01-01 00:00:01 UTC; sign in again for a fresh one");
}

TEST(SteamIdTest, Normalisation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"76561197960265728", "0"},
      {"76561197960265729", "1"},
      {"76561198000000000", "39734272"},
      {"  76561197960265740\n", "12"},
      {"12345", "12345"},
      {"0000000000000001", "0000000000000001"},          // 16 digits below the base stay as written
      {"18446744073709551615", "18370182875749285887"},  // the largest 64-bit value
      {"18446744073709551616", ""},                      // beyond 64 bits
      {"123456789012345678901", ""},
      {"12a45", ""},
      {"-5", ""},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& [text, id] : cases) {
    EXPECT_EQ(detail::normalizeSteamId(text), id) << "\"" << text << "\"";
  }
}

TEST(Base64UrlTest, Decoding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"Zg", "f"},
      {"Zg==", "f"},
      {"Zm8", "fo"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"-_8", "\xfb\xff"},   // the URL alphabet
      {"+/8=", "\xfb\xff"},  // the standard alphabet decodes too
      {"Zm 9v", "foo"},      // outside the alphabet: skipped
      {"Zg==Zm9v", "f"},     // stops at the first padding
      {"Z", ""},             // fewer than 8 bits left over
  };
  for (const auto& [text, bytes] : cases) {
    EXPECT_EQ(detail::base64UrlDecode(text), bytes) << "\"" << text << "\"";
  }
}

}  // namespace
