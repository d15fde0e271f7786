# Precompiled headers: on two cores the build is mostly the same system headers parsed again in
# every file (gtest, nlohmann/json, Qt WebEngine, GStreamer). GCC takes a precompiled header only
# when the using file has the same -fPIC/-fPIE, -pthread and -D flags as the header's, so a header
# is built once per group of targets with equal flags and the others reuse it (REUSE_FROM); a file
# whose flags do not match parses the text header instead (-Winvalid-pch says so).
#   -DQOX_PCH=OFF builds without them (to check that every file includes what it uses).
option(QOX_PCH "precompiled headers" ON)
if(QOX_PCH)
  add_compile_options(-Winvalid-pch)
endif()

set(QOX_PCH_DIR "${CMAKE_CURRENT_LIST_DIR}/pch")

# qox_pch_host(name header PIE|PIC deps...): an object library that only builds the header.
function(qox_pch_host name header pie)
  add_library(${name} OBJECT "${QOX_PCH_DIR}/empty.cpp")
  if(pie STREQUAL "PIE")
    # as an executable's files are compiled
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE -fPIE)
  endif()
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_precompile_headers(${name} PRIVATE "${QOX_PCH_DIR}/${header}")
endfunction()

# qox_pch_reuse(host targets...): the targets that exist use host's header.
function(qox_pch_reuse host)
  foreach(t IN LISTS ARGN)
    if(TARGET ${t})
      target_precompile_headers(${t} REUSE_FROM ${host})
    endif()
  endforeach()
endfunction()

# qox_pch_own(target header [reusers...]): the target builds the header with its own flags.
function(qox_pch_own target header)
  if(TARGET ${target})
    target_precompile_headers(${target} PRIVATE "${QOX_PCH_DIR}/${header}")
    qox_pch_reuse(${target} ${ARGN})
  endif()
endfunction()

function(qox_precompiled_headers)
  if(NOT QOX_PCH)
    return()
  endif()

  # Plain libraries (-fPIC) and plain test programs (-fPIE). Not the pixel libraries (capture, cursor):
  # GCC compiles a file that takes a precompiled header at the header's optimisation level, so their
  # -O3 would silently be the -O2 of the others (half the speed of the conversion).
  qox_pch_host(qox_pch_lib std.h PIC nlohmann_json::nlohmann_json)
  qox_pch_reuse(qox_pch_lib qox_config qox_dispatch qox_log qox_mic_permission_core qox_platform_proc
                qox_platform_vdf qox_platform_x11 qox_platform_x11keys qox_screen_highlight qox_screen_monitors
                qox_screen_settings qox_spotify_auth qox_steam qox_updater_core)
  qox_pch_host(qox_pch_test test.h PIE nlohmann_json::nlohmann_json GTest::gtest)
  qox_pch_reuse(qox_pch_test config_test dispatch_test gsi_parse_test gsi_receiver_test gsi_setup_test gsi_state_test
                mic_permission_test permissions_test probe_test screen_commands_test screen_highlight_stuck_test
                screen_pixels_simd_test screen_pixels_test screen_x11_test spotify_auth_test steam_fixtures_test
                updater_test vdf_test x11keys_test)

  # The Qt layer: the frame's flags (qox_app and the frame's tests have the same Qt modules), the
  # bridge's (without D-Bus) for the harnesses.
  qox_pch_own(qox_frame qt.h qox_app frame_test frame_x_test frame_instance_test frame_desktop_test)
  qox_pch_own(qox_bridge qt.h bridge_harness mic_harness)

  # GStreamer's flags (-pthread): the room client; the share session's and the sound capture's
  # test programs (their pkg-config flags add -pthread / -D_REENTRANT).
  qox_pch_own(qox_room gst.h)
  qox_pch_own(screen_session_unit_test test.h screen_session_live_test screen_share_colours_test)
  qox_pch_own(screen_audio_unit_test test.h screen_audio_pulse_test)
endfunction()
