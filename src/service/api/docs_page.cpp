#include "service/api/docs_page.h"

namespace corvanta::service::api_detail {

namespace {

const char kDocsPage[] = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Corvanta API Documentation</title>
<style>
body { font-family: sans-serif; max-width: 960px; margin: 2em auto; padding: 0 1em; color: #222; }
h1, h2, h3 { color: #114; }
pre { background: #f4f4f8; padding: 0.8em; overflow-x: auto; }
code { font-family: monospace; }
table { border-collapse: collapse; width: 100%; }
td, th { border: 1px solid #ccd; padding: 0.3em 0.5em; text-align: left; vertical-align: top; }
</style>
</head>
<body>
<h1>Corvanta API Documentation</h1>
<p>This service answers on <code>http://127.0.0.1:@PORT@</code>, on the loopback interface only (port 8080
unless <code>CORVANTA_HTTP_PORT</code> chose another when it started).
Every request but <code>GET /ping</code> carries the session secret in the header <code>X-Api-Key</code>.
Routes marked <em>signed in</em> also need a sign-in token that has not expired, handed over through
<code>POST /auth/token</code> or <code>POST /api/auth</code> (or sent as <code>Authorization: Bearer &lt;token&gt;</code>
while one is stored). Bodies are JSON, and so are answers, with their keys in sorted order.</p>
<p>Most answers are compact JSON on one line (the samples of those below are wrapped for reading). These
are indented by two spaces over several lines instead, so read answers with a JSON parser rather than by
matching their text:</p>
<ul id="indented-answers">
<li><code>GET /api/status</code></li>
<li><code>GET /api/recorder/status</code></li>
<li><code>GET /api/uploader/status</code></li>
<li><code>GET /api/uploader/history</code></li>
<li><code>GET /api/uploader/config</code></li>
<li><code>GET /api/audio/devices</code></li>
<li><code>GET /api/audio/mic-config</code></li>
<li><code>GET /api/ptt</code></li>
</ul>
<p>(The preprocessor and transcription documents would be indented too; this build has neither and
answers 503 there.) Errors are always compact.</p>

<h2>Status</h2>
<h3><code>GET /api/status</code></h3>
<p>The combined status: API version, sign-in state, recorder, lobby, connection health and uploader.
The start of an answer:</p>
<pre>{
  "authenticated": true,
  "lobby": {
    "active": false
  },
  "recorder": {
    "config": {</pre>
<h3><code>GET /api/recorder/status</code></h3>
<p>The recorder object alone: phase ("idle", "recording" or "paused"), the detected game and its window,
the output path, the capture configuration and, while a recording runs, its progress under "stats":
"framesCaptured", "framesEncoded", "framesDropped", "currentFps" and "currentBitrate" (bit/s) over about
the last second, and "durationMs"; "videoOnly" is true while a recording runs without sound (the audio
server could not be reached); "systemAudioOutputMissing" is true while the output it records went away and
no other is the default, so the system audio is silence until one is (the microphone is still mixed in); "micEnabled" says whether the running recording mixes the microphone in now, and "micMuted"
whether it is muted now (while idle, what the next one is set to). Asking changes nothing: a recording pauses on its own while the
watched game is not in front ("pauseReasons" "game_not_focused" or "game_not_detected"), and a pause asked
for through <code>POST /api/record/pause</code> ("manual") holds until <code>POST /api/record/resume</code>,
whatever the game does.</p>

<h2>Uploads</h2>
<h3><code>GET /api/uploader/status</code></h3>
<p>Some of its members:</p>
<pre>{
  "authState": "ok",
  "bytesUploaded": 73400320,
  "bytesUploadedFormatted": "70.00 MB",
  "currentFile": "corvanta-20240312-140509.mp4",
  "currentFileProgress": 42,
  "isPaused": false,
  "isRunning": true,
  "isUploading": true,
  "lastError": "",
  "pendingFiles": 2,
  "pendingSessions": 1
}</pre>
<h3><code>GET /api/uploader/history</code></h3>
<p>The recent uploads, newest first, each with its session, file, size, state and time.</p>
<h3><code>POST /api/uploader/action</code></h3>
<p>One of "start", "stop", "pause", "resume", "wakeup" and "scan" (which also retries failed files and
registers recordings in the recordings folder that were never registered, such as one whose service was
killed).</p>
<pre>{"action": "pause"}</pre>
<h3><code>GET /api/uploader/config</code> and <code>PUT /api/uploader/config</code></h3>
<p>The settings; a PUT changes the members it names and answers with all of them, as set, under
"config". They last until the service stops: each start begins with the values below.</p>
<pre>{
  "fileStabilitySeconds": 2,
  "maxBandwidthBps": 0,
  "maxBandwidthMbps": 0,
  "minVideoSizeBytes": 1048576,
  "pauseWhileRecording": true
}</pre>

<h2>Games</h2>
<h3><code>GET /api/games</code></h3>
<pre>[{"enabled": true, "exe": "Game.exe", "game_store_id": "gs-1", "igdb_id": 1942,
  "name": "Some Game", "slug": "some-game", "store": "steam", "store_game_id": "620"}]</pre>
<h3><code>GET /api/games/{name}</code></h3>
<p>One watched game by slug or executable name (exact, case-sensitive); 404 when none matches,
an array when several do.</p>
<h3><code>POST /api/games/rescan</code></h3>
<pre>{"message": "Process rescan triggered", "success": true}</pre>

<h2>Settings</h2>
<h3><code>GET /api/settings</code></h3>
<pre>{
  "hotkeys": {"mute_mic": "F7", "start_recording": "F5", "stop_recording": "F6",
              "toggle_overlay": "F8", "toggle_recording": "F5"},
  "recording": {"bitrate_mbps": 15, "codec": "h264", "fps": 60, "height": 1080, "width": 1920},
  "transcription": {"language": "auto"},
  "warnings": {"idle_recording_reminder_enabled": true}
}</pre>
<h3><code>PUT /api/settings</code></h3>
<p>Any of the sections "hotkeys", "warnings" and "transcription"; only the members given change.
Every section is checked before anything changes.</p>
<pre>{"hotkeys": {"start_recording": "F9"}, "warnings": {"idle_recording_reminder_enabled": false}}</pre>
<h3><code>GET /api/hotkeys</code> and <code>PUT /api/hotkeys</code></h3>
<p>The hotkeys alone; the PUT body is the hotkeys object itself.</p>

<h2>Every route</h2>
<table>
<tr><th>Route</th><th>Caller</th><th>What it does</th></tr>
<tr><td><code>GET /ping</code></td><td>anyone</td><td>liveness: busy, recording, uploading, pending uploads; once a second</td></tr>
<tr><td><code>GET /health</code></td><td>secret</td><td>status, sign-in state, token expiry, pending uploads, uptime; "degraded" with a "code" and "reason" while the state store is not open</td></tr>
<tr><td><code>POST /auth/token</code></td><td>secret</td><td>hand over the sign-in token</td></tr>
<tr><td><code>POST /heartbeat</code></td><td>secret</td><td>mark the application alive</td></tr>
<tr><td><code>POST /api/debug/toast</code></td><td>secret</td><td>show a test toast</td></tr>
<tr><td><code>POST /api/debug/overlay/cycle</code></td><td>secret</td><td>switch the overlay to a type or the next one</td></tr>
<tr><td><code>POST /shutdown</code></td><td>secret</td><td>stop the service half a second after answering</td></tr>
<tr><td><code>PUT /api/monitor/targets</code></td><td>secret</td><td>replace the watched games</td></tr>
<tr><td><code>PUT /api/monitor/store-roots</code></td><td>secret</td><td>set the game-store install folders</td></tr>
<tr><td><code>PUT /api/monitor/selection</code></td><td>secret</td><td>select the preferred watched game</td></tr>
<tr><td><code>GET /api/monitor/targets</code></td><td>secret</td><td>list the watched games</td></tr>
<tr><td><code>POST /api/monitor/rescan</code></td><td>secret</td><td>look for the games again</td></tr>
<tr><td><code>PUT /api/settings-enforcement/sync-targets</code></td><td>secret</td><td>hand over the games whose settings are enforced</td></tr>
<tr><td><code>POST /api/settings-enforcement/apply</code></td><td>secret</td><td>apply a game's enforced settings</td></tr>
<tr><td><code>POST /api/settings-enforcement/restore</code></td><td>secret</td><td>restore a game's previous settings</td></tr>
<tr><td><code>GET /api/settings-enforcement/status</code></td><td>secret</td><td>enforcement status of one game (<code>?game_store_id=</code>)</td></tr>
<tr><td><code>GET /api/games</code></td><td>signed in</td><td>list the watched games</td></tr>
<tr><td><code>POST /api/overlay/toggle</code></td><td>signed in</td><td>show or hide the overlay</td></tr>
<tr><td><code>POST /api/overlay/stats</code></td><td>signed in</td><td>switch the statistics overlay: <code>{"enabled": true}</code></td></tr>
<tr><td><code>POST /api/overlay/preflight-labels</code></td><td>signed in</td><td>hand localised labels to the overlay</td></tr>
<tr><td><code>POST /api/games/rescan</code></td><td>signed in</td><td>look for the games again</td></tr>
<tr><td><code>POST /api/games/refresh</code></td><td>signed in</td><td>refresh the games from the backend</td></tr>
<tr><td><code>POST /api/record/start</code></td><td>signed in</td><td>start recording the watched game</td></tr>
<tr><td><code>POST /api/record/stop</code></td><td>secret</td><td>stop recording; a "warning" beside "ok" says what else the user should know of the recording kept (it paused before its first second as its game's window was not in front, its file went while it was written, it could not be registered for upload)</td></tr>
<tr><td><code>POST /api/record/pause</code></td><td>secret</td><td>pause recording</td></tr>
<tr><td><code>POST /api/record/resume</code></td><td>secret</td><td>resume recording</td></tr>
<tr><td><code>GET /api/encoders</code></td><td>signed in</td><td>the video encoders and the selected one</td></tr>
<tr><td><code>POST /api/encoders/select</code></td><td>signed in</td><td>select a video encoder: <code>{"encoder_id": "..."}</code></td></tr>
<tr><td><code>GET /api/recordings/path</code></td><td>signed in</td><td>the recordings folder</td></tr>
<tr><td><code>GET /api/overlay/alt-held</code></td><td>signed in</td><td>whether Alt is held, and the game window</td></tr>
<tr><td><code>POST /api/recordings/path</code></td><td>signed in</td><td>set the recordings folder: <code>{"path": "/absolute/folder"}</code></td></tr>
<tr><td><code>POST /api/recordings/delete</code></td><td>signed in</td><td>delete a local recording</td></tr>
<tr><td><code>GET /api/games/{name}</code></td><td>signed in</td><td>one watched game by slug or executable name</td></tr>
<tr><td><code>GET /api/settings</code></td><td>signed in</td><td>recording parameters, hotkeys, reminders, transcription language</td></tr>
<tr><td><code>PUT /api/settings</code></td><td>signed in</td><td>change hotkeys, reminders, transcription language</td></tr>
<tr><td><code>GET /api/hotkeys</code></td><td>signed in</td><td>the hotkeys</td></tr>
<tr><td><code>PUT /api/hotkeys</code></td><td>signed in</td><td>change the hotkeys</td></tr>
<tr><td><code>GET /api/docs</code></td><td>signed in</td><td>this page</td></tr>
<tr><td><code>GET /api/status</code></td><td>signed in</td><td>combined status</td></tr>
<tr><td><code>GET /api/recorder/status</code></td><td>secret</td><td>the recorder status</td></tr>
<tr><td><code>GET /api/environment/check</code></td><td>secret</td><td>what keeps recording from starting, and warnings</td></tr>
<tr><td><code>GET /api/environment/adapter</code></td><td>secret</td><td>the device that encodes video</td></tr>
<tr><td><code>GET /api/hw/snapshot</code></td><td>secret</td><td>the hardware facts recordings carry</td></tr>
<tr><td><code>GET /api/sound-cues</code></td><td>signed in</td><td>sound-cue settings and available sounds</td></tr>
<tr><td><code>GET /api/settings/audio-cues</code></td><td>signed in</td><td>whether sound cues are on</td></tr>
<tr><td><code>PUT /api/settings/audio-cues</code></td><td>signed in</td><td>turn sound cues on or off: <code>{"audio_cues_enabled": false}</code></td></tr>
<tr><td><code>PUT /api/sound-cues</code></td><td>signed in</td><td>set the sound of one event: <code>{"event": "record_start", "sound_key": "..."}</code></td></tr>
<tr><td><code>POST /api/sound-cues/preview</code></td><td>signed in</td><td>play one sound: <code>{"sound_key": "..."}</code></td></tr>
<tr><td><code>GET /api/uploader/status</code></td><td>signed in</td><td>uploader status</td></tr>
<tr><td><code>GET /api/uploader/history</code></td><td>signed in</td><td>upload history</td></tr>
<tr><td><code>GET /api/uploader/config</code></td><td>signed in</td><td>uploader settings</td></tr>
<tr><td><code>PUT /api/uploader/config</code></td><td>signed in</td><td>change uploader settings</td></tr>
<tr><td><code>GET /api/preprocessor/config</code></td><td>signed in</td><td>preprocessor settings</td></tr>
<tr><td><code>PUT /api/preprocessor/config</code></td><td>signed in</td><td>set the preprocessor settings</td></tr>
<tr><td><code>GET /api/audio/devices</code></td><td>signed in</td><td>microphone input devices</td></tr>
<tr><td><code>GET /api/audio/mic-config</code></td><td>signed in</td><td>microphone settings</td></tr>
<tr><td><code>POST /api/audio/mic-config</code></td><td>signed in</td><td>change microphone settings</td></tr>
<tr><td><code>GET /api/ptt</code></td><td>signed in</td><td>push-to-talk settings</td></tr>
<tr><td><code>PUT /api/ptt</code></td><td>signed in</td><td>set push-to-talk</td></tr>
<tr><td><code>GET /api/audio/mic-meter</code></td><td>signed in</td><td>microphone level</td></tr>
<tr><td><code>POST /api/audio/mic-test</code></td><td>signed in</td><td>record a short microphone test clip</td></tr>
<tr><td><code>POST /api/audio/mic-test/stop</code></td><td>signed in</td><td>stop the microphone test</td></tr>
<tr><td><code>GET /api/transcribe/recommended</code></td><td>signed in</td><td>recommended transcription model</td></tr>
<tr><td><code>GET /api/transcribe/privacy-gate</code></td><td>signed in</td><td>transcription privacy gate</td></tr>
<tr><td><code>GET /api/transcribe/jobs</code></td><td>signed in</td><td>transcription jobs</td></tr>
<tr><td><code>POST /api/transcribe/run</code></td><td>signed in</td><td>transcribe a recorded session</td></tr>
<tr><td><code>POST /api/transcribe/file</code></td><td>signed in</td><td>transcribe an audio file</td></tr>
<tr><td><code>GET /api/transcribe/models</code></td><td>signed in</td><td>installed and available models</td></tr>
<tr><td><code>POST /api/transcribe/download</code></td><td>signed in</td><td>download a model</td></tr>
<tr><td><code>DELETE /api/transcribe/model/{model_id}</code></td><td>signed in</td><td>delete one model</td></tr>
<tr><td><code>GET /api/transcribe/models-path</code></td><td>signed in</td><td>the models folder</td></tr>
<tr><td><code>POST /api/transcribe/models-path</code></td><td>signed in</td><td>move or set the models folder</td></tr>
<tr><td><code>POST /api/uploader/action</code></td><td>signed in</td><td>run an uploader action</td></tr>
<tr><td><code>POST /api/uploader/release</code></td><td>signed in</td><td>release held uploads of a session</td></tr>
<tr><td><code>POST /api/uploader/session-pause</code></td><td>signed in</td><td>pause the uploads of a session</td></tr>
<tr><td><code>POST /api/uploader/session-resume</code></td><td>signed in</td><td>resume the uploads of a session</td></tr>
<tr><td><code>GET /api/uploader/auto</code></td><td>signed in</td><td>whether recordings upload on their own</td></tr>
<tr><td><code>PUT /api/uploader/auto</code></td><td>signed in</td><td>turn automatic upload on or off</td></tr>
<tr><td><code>POST /api/auth</code></td><td>secret</td><td>hand over the sign-in token (bearer header or body)</td></tr>
<tr><td><code>POST /api/lobby/set</code></td><td>signed in</td><td>set the current lobby</td></tr>
<tr><td><code>POST /api/lobby/clear</code></td><td>signed in</td><td>clear the current lobby</td></tr>
<tr><td><code>GET /api/lobby/status</code></td><td>signed in</td><td>current lobby</td></tr>
</table>

<h2>Examples</h2>
<pre>curl -H "X-Api-Key: $SECRET" http://127.0.0.1:@PORT@/health

curl -H "X-Api-Key: $SECRET" -H "Authorization: Bearer $TOKEN" http://127.0.0.1:@PORT@/api/status

curl -X PUT -H "X-Api-Key: $SECRET" -H "Authorization: Bearer $TOKEN" -H "Content-Type: application/json" \
     -d '{"hotkeys": {"stop_recording": "F10"}}' http://127.0.0.1:@PORT@/api/settings

curl -X POST -H "X-Api-Key: $SECRET" -d '' http://127.0.0.1:@PORT@/api/record/stop</pre>

<h2>Errors</h2>
<p>Errors are compact JSON objects with a message under "error"; refusals of the credentials add a "code":</p>
<pre>{"error": "Games provider not available"}
{"code": "AUTH_REQUIRED", "error": "Not authenticated"}</pre>

<h2>Status codes</h2>
<ul>
<li><code>200</code> done</li>
<li><code>400</code> the body is not JSON or lacks a member the route needs</li>
<li><code>401</code> the session secret or the sign-in is missing or wrong</li>
<li><code>403</code> the sign-in has expired</li>
<li><code>404</code> no such route, or no such game</li>
<li><code>409</code> the request is valid but cannot be carried out now</li>
<li><code>413</code> the body is larger than 1 MiB</li>
<li><code>429</code> <code>GET /ping</code> asked again within a second</li>
<li><code>500</code> the service failed while answering</li>
<li><code>503</code> the part of the service this route needs is not available</li>
</ul>
</body>
</html>
)HTML";

}  // namespace

std::string docsPage(int port) {
    const std::string shown = std::to_string(port);
    std::string page = kDocsPage;
    const std::string marker = "@PORT@";
    for (size_t at = page.find(marker); at != std::string::npos; at = page.find(marker, at + shown.size()))
        page.replace(at, marker.size(), shown);
    return page;
}

}  // namespace corvanta::service::api_detail
