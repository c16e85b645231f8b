// The malformed bodies of the HTTP core's table against the route families'
// real handlers, with every hook they use installed and accepting, so that
// each body gets past the empty-hook answers to the parsing and validation.

#include <gtest/gtest.h>

#include "api_test_support.h"
#include "hostile_bodies.h"
#include "service/encoder/encoder_selection.h"
#include "service/http/token_store.h"
#include "service/recording/sound_cues.h"

namespace {

using namespace corvanta::service;

TEST(RouteFamiliesHostileBodiesTest, HandlersWithHooksAnswerEveryBody) {
  HttpServer server;
  server.debugToastCallback = [] { return DebugToastResult{true, "id", "c", "t", "m", "i"}; };
  server.debugOverlayCycleCallback = [](int type) { return std::to_string(type); };
  server.storeRootsUpdateHandler = [](const std::vector<StoreInstallRoot>&, std::string&) { return true; };
  server.settingsEnforcementSyncHandler = [](const std::vector<SettingsEnforcementTarget>&, std::string&) {
    return true;
  };
  server.settingsEnforcementApplyHandler = [](const std::string&, std::string&) { return true; };
  server.settingsEnforcementRestoreHandler = [](const std::string&, std::string&) { return true; };
  server.settingsEnforcementStatusProvider = [](const std::string&) { return nlohmann::json::object(); };
  server.gamesProvider = [] { return std::vector<MonitoredGame>{}; };
  server.monitorRescanCallback = [] {};
  server.gamesRefreshCallback = [] { return true; };
  server.overlayToggleCallback = [] { return true; };
  server.statsOverlayCallback = [](bool enabled) { return enabled; };
  server.preflightLabelsSink = [](std::map<std::string, std::wstring>) {};
  server.recordingsPathProvider = [] { return std::wstring(L"/tmp"); };
  server.recordingsPathUpdateHandler = [](const std::wstring&, std::string&) { return true; };
  server.localDeleteHandler = [](const std::string&, const std::string&, bool, const std::string&, std::string&) {
    return true;
  };
  server.hotkeySettingsProvider = [] { return HotkeySettings{}; };
  server.hotkeySettingsUpdateHandler = [](const HotkeySettings&, std::string&) { return true; };
  server.warningSettingsProvider = [] { return RecorderWarningSettings{}; };
  server.warningSettingsUpdateHandler = [](const RecorderWarningSettings&, std::string&) { return true; };
  server.transcriptionLanguageProvider = [] { return std::string("auto"); };
  server.transcriptionLanguageUpdateHandler = [](const std::string&, std::string&) { return true; };
  server.environmentCheckProvider = [] { return EnvReport{}; };
  corvanta_test::startServer(server);
  corvanta_test::expectWriteRoutesSurviveHostileBodies(server);
  server.stop();
  TokenStore::instance().clear();
  encoder_selection::clear();
  SoundCues::instance().setEnabled(true);
}

}  // namespace
