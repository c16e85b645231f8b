#pragma once
// What the upload pipeline needs of the user's sign-in: the token it sends
// as a bearer token, its expiry and the user id it names. The service host
// hands in a function that reads the process-wide token store under one lock,
// so the three values always belong to the same token; the pipeline itself
// keeps no copy beyond the user id of the last accepted token.
//
// Threads: the source is called on the upload worker (and on any thread that
// calls the cloud API client); it must be safe to call from several at once.

#include <cstdint>
#include <functional>
#include <string>

namespace corvanta::service {

struct SignInCredentials {
    std::string token;          // empty: nobody signed in
    int64_t expiresAtUnix = 0;  // the token's "exp"; 0 = no expiry
    std::string userId;         // the token's "sub"; empty when it has none
};

// An empty source counts as "no token".
using SignInCredentialsSource = std::function<SignInCredentials()>;

// The service's source: the process-wide token store. Token, expiry and user
// id are read until two reads of the token agree, so they belong together
// even while a new token is being stored. A token whose "exp" the store could
// not read counts as expired, as it does for the local API.
SignInCredentialsSource tokenStoreCredentials();

}  // namespace corvanta::service
