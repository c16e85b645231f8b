#include "service/upload/sign_in_credentials.h"

#include "service/http/token_store.h"

namespace corvanta::service {

SignInCredentialsSource tokenStoreCredentials() {
    return [] {
        const TokenStore& tokens = TokenStore::instance();
        for (;;) {
            SignInCredentials c{tokens.getToken(), tokens.expiresAt(), tokens.userId()};
            // The claims come from the token itself, so an unchanged token
            // means claims of that token.
            if (tokens.getToken() != c.token) continue;
            if (!c.token.empty() && c.expiresAtUnix == 0 && !tokens.hasValidToken()) c.expiresAtUnix = 1;
            return c;
        }
    };
}

}  // namespace corvanta::service
