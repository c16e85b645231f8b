#pragma once
// The uploader's ten hooks of the HTTP server, over the state store and the
// uploader, and the upload history document they serve.
//
// Threads: the hooks run on the server's request threads, several at once.
// They keep no state and take no lock of their own: the uploader's operations
// may be called from any thread and the store serialises its calls.

#include <functional>

#include <nlohmann/json.hpp>

#include "service/http/http_server.h"
#include "service/store/sqlite_state.h"
#include "service/upload/corvanta_uploader.h"

namespace corvanta::service {

// Installs the ten uploader hooks, replacing what they held. Called once
// during start-up whether or not the store opened and the uploader started;
// every hook decides at each call what is available.
void registerUploaderHttpCallbacks(HttpServer& server, corvanta::SQLiteState& state,
                                   std::function<bool()> isAuthorized,
                                   std::function<CorvantaUploader*()> getUploader);

namespace uploader_http_callbacks_detail {

CorvantaUploader* getUploader(const std::function<CorvantaUploader*()>& getter);
// {"history": [...]}: up to 500 rows, newest first; {"history": []} when the
// store is closed. Each names the account its recording goes to
// ("owner_id"); one waiting for another user than `signedIn` says so
// ("waiting_for_owner").
nlohmann::json uploadHistoryJson(corvanta::SQLiteState& state, const std::string& signedIn = {});
// The base that a recording's files share ("dir/name" of "dir/name_mic.aac").
std::string recordingBaseName(const std::string& filePath);

}  // namespace uploader_http_callbacks_detail

}  // namespace corvanta::service
