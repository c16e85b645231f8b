# Helpers that give every unit the same flags.

set(CORVANTA_SOURCE_ROOT "${PROJECT_SOURCE_DIR}/src")

function(corvanta_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(CORVANTA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# corvanta_add_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# Includes are written from src/ ("util/logger.h"). The layering test
# (scripts/check-layering.sh) keeps util <- platform <- app <- service.
function(corvanta_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${CORVANTA_SOURCE_ROOT}")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  corvanta_warnings(${name})
  corvanta_precompiled(${name} corvanta_pch_src)
endfunction()

# corvanta_add_test(<name> SOURCES ... [LIBS ...] [LABELS x11 audio] [TIMEOUT s] [ALONE] [SIDE_BY_SIDE])
# Tests that need the X display or the audio servers that the test command
# starts each take one set of those peers (resource "peers": the test command
# starts a set per slot; support/peer_set.cpp points the test at its set):
# input injection, focus and the null sink are global to a set, so no two
# such tests share one. Tests of one program never run side by side either
# (a lock named after it): their games carry the same command-line marker,
# and a service finds games among every process of the machine. SIDE_BY_SIDE
# drops that lock, for a program whose tests look at nothing beyond their
# own set of peers and their own children (veilpane's). Labels are
# joined into one ("x11-audio") because ctest -L matches by regular expression
# and gtest_discover_tests cannot carry a list-valued property.
# The tests whose subject is the audio server (its devices, streams and
# timing) also run against PipeWire's pipewire-pulse, as "<test>/PipeWire"
# (label "...-audio-pipewire"): users run both servers. (Without a twin: the
# capture with no output at all, which runs on a PulseAudio daemon of its
# own; the primer, whose control case needs an output that renders far
# ahead, which a PipeWire output never does; and the cards off the clock,
# made of a pipe sink that pipewire-pulse does not pace by its reader as
# PulseAudio does.)
set(CORVANTA_PIPEWIRE_TESTS
  ScreenCapturer.SystemAudioFollowsWhatTheOutputPlays
  ScreenCapturer.SystemAudioComesBackAfterTheOutputWasSuspended
  ScreenCapturer.SystemAudioIsNeverTheMicrophoneWhenTheOutputGoesAway
  ScreenCapturer.SystemAudioFollowsTheOutputTheUserSwitchesTo
  PulseInput.*
  PulseSoundSource.*
  SystemAudioPrimer.*
  MicCapturer.*
  AudioMixerOnTheServer.*
  MicTestClip.RecordsTheMicrophone
  ServiceAudioRoutes.*
  LocalRecorderMode.MicrophoneOnlyRecordingWithDiagnostics
  LocalRecorderMode.VideoInputsAndMicrophoneTogether
  RecordingSessionOnX.WindowAudioMicrophoneAndKeysWithAPause
  ServiceSound.*
  Changes/ServiceMicrophone.*
  RecordingSessionSound.*
  RecordingSessionMicrophone.*
  Breaks/RecordingSessionComeback.*
  Outputs/RecordingSessionSwitch.*
  Stopped/ServiceRecordingStoppedPeer.*)
# Of those, these fail on PipeWire today. Their twins are registered but
# disabled, so that every run lists them ("Not Run (Disabled)"):
# - StartWaits...: PipeWire's pipe source hands over silence at once when
#   nobody feeds it, so there is no input that gives nothing (suspended by
#   pactl suspend-source it gives parec nothing, but a new stream of ours
#   still had samples within 70 ms, in three tries of three).
set(CORVANTA_PIPEWIRE_FAILING
  MicCapturer.StartWaitsForTheFirstSamplesWhichCarryTheirTime)
# "quiet" (scripts/run-tests.sh, four slots): a test that judges sound by the
# millisecond takes two, one that floods the machine (hundreds of processes
# or connections, a fuzzer, the sanitized tree) three. So two of the first
# may run together, and never beside one of the second, whose load is not
# the load those tests set up and judge against.
set(CORVANTA_QUIET_BY_THE_MS 2)
set(CORVANTA_QUIET_FLOOD 3)
function(corvanta_add_test name)
  cmake_parse_arguments(ARG "ALONE;SIDE_BY_SIDE;FLOOD" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} corvanta_test_support corvanta_test_peer_set GTest::gtest GTest::gmock
    GTest::gtest_main)
  corvanta_warnings(${name})
  corvanta_precompiled(${name} corvanta_pch_test)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(ARG_LABELS)
    list(JOIN ARG_LABELS "-" label)
    # ALONE: the tests that judge sound by the millisecond take three of the
    # six slots of "calm" (scripts/run-tests.sh), the other tests of the
    # peers two, so beside such a test at most one other recording runs.
    # Their cost starts them first in a run without timings, so that one's
    # end frees its slots for the next; otherwise the tests of two slots
    # would keep them to the end of the run.
    if(ARG_ALONE)
      set(group "peers:1,calm:3,quiet:${CORVANTA_QUIET_BY_THE_MS}")
      set(cost 1000)
    else()
      set(group "peers:1,calm:2")
      set(cost 100)
    endif()
    set(props LABELS ${label} RESOURCE_GROUPS ${group} TIMEOUT ${ARG_TIMEOUT} COST ${cost})
    if(NOT ARG_SIDE_BY_SIDE)
      list(APPEND props RESOURCE_LOCK ${name})
    endif()
  else()
    set(props LABELS unit TIMEOUT ${ARG_TIMEOUT})
    if(ARG_FLOOD)
      list(APPEND props RESOURCE_GROUPS "quiet:${CORVANTA_QUIET_FLOOD}")
    endif()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 30
    PROPERTIES ${props})
  if("audio" IN_LIST ARG_LABELS)
    target_link_libraries(${name} PRIVATE corvanta_test_audio_server)
    list(JOIN CORVANTA_PIPEWIRE_TESTS ":" tests)
    list(JOIN CORVANTA_PIPEWIRE_FAILING ":" failing)
    set(twin DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 TEST_SUFFIX /PipeWire)
    set(twin_props LABELS ${label}-pipewire RESOURCE_GROUPS ${group} RESOURCE_LOCK ${name} TIMEOUT ${ARG_TIMEOUT} COST ${cost}
      ENVIRONMENT CORVANTA_TEST_AUDIO_SERVER=pipewire)
    gtest_discover_tests(${name} ${twin} TEST_FILTER "${tests}-${failing}" PROPERTIES ${twin_props})
    gtest_discover_tests(${name} ${twin} TEST_FILTER "${failing}" PROPERTIES ${twin_props} DISABLED TRUE)
  endif()
endfunction()
