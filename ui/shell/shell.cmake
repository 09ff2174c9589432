# ostrik_ui: the entry, the shells and the embedded front end.
#   ui/shell/linux/headless   loopback HTTP for browsers and tests (always on Linux)
#   ui/shell/linux/gtk        GTK3 + WebKitGTK 4.1 + app indicator
#   ui/shell/windows          Win32 windows, the notification area and WebView2 (here on the stand-in)

# The front end's bundle when it is built, else a placeholder page.
if(OSTRIK_FRONTEND_INDEX_HTML)
  set(ui_asset_pairs
    "${OSTRIK_FRONTEND_INDEX_HTML}=index.html"
    "${OSTRIK_FRONTEND_APP_CSS}=app.css"
    "${OSTRIK_FRONTEND_APP_JS}=app.js")
  set(ui_asset_files ${OSTRIK_FRONTEND_INDEX_HTML} ${OSTRIK_FRONTEND_APP_CSS} ${OSTRIK_FRONTEND_APP_JS})
  message(STATUS "ostrik_ui: embeds the front-end bundle")
else()
  set(ui_asset_pairs
    "${CMAKE_CURRENT_SOURCE_DIR}/shell/placeholder/index.html=index.html"
    "${CMAKE_CURRENT_SOURCE_DIR}/shell/placeholder/app.css=app.css")
  set(ui_asset_files ${CMAKE_CURRENT_SOURCE_DIR}/shell/placeholder/index.html
    ${CMAKE_CURRENT_SOURCE_DIR}/shell/placeholder/app.css)
  message(STATUS "ostrik_ui: no front-end bundle (Node.js off); a placeholder page is embedded")
endif()
set(ui_assets_cpp ${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.cpp)
string(REPLACE ";" "|" ui_asset_pairs_arg "${ui_asset_pairs}")
add_custom_command(OUTPUT ${ui_assets_cpp}
  COMMAND ${CMAKE_COMMAND} -DOUT=${ui_assets_cpp} "-DFILES=${ui_asset_pairs_arg}"
    -P ${CMAKE_CURRENT_SOURCE_DIR}/shell/embed_assets.cmake
  DEPENDS ${ui_asset_files} ${CMAKE_CURRENT_SOURCE_DIR}/shell/embed_assets.cmake
  COMMENT "ostrik_ui: embedding the front end"
  VERBATIM)
if(OSTRIK_FRONTEND_INDEX_HTML AND TARGET ostrik_frontend)
  add_custom_target(ostrik_ui_assets DEPENDS ${ui_assets_cpp})
  add_dependencies(ostrik_ui_assets ostrik_frontend)
endif()

# What every form shares (assets, bridge, the loopback server) and the Windows form, which runs
# here on the Win32 stand-in with its pages served over loopback; its tests link it in-process.
add_library(ostrik_ui_shell STATIC shell/assets.cpp shell/bridge_router.cpp shell/linux/headless/loopback_server.cpp
  shell/windows/win_shell.cpp shell/linux/loopback_web_view.cpp
  shell/linux/loopback_pages.cpp ${ui_assets_cpp})
target_link_libraries(ostrik_ui_shell PUBLIC ostrik_ui_commands PRIVATE OpenSSL::Crypto ostrik_rapidjson ostrik_warnings)
if(TARGET ostrik_ui_assets)
  add_dependencies(ostrik_ui_shell ostrik_ui_assets)
endif()

add_executable(ostrik_ui main.cpp shell/linux/headless/headless_shell.cpp)
target_link_libraries(ostrik_ui PRIVATE ostrik_ui_shell OpenSSL::Crypto ostrik_ui_commands ostrik_win32_wmain
  ostrik_rapidjson ostrik_warnings)
if(TARGET ui_win_shell_test)
  target_link_libraries(ui_win_shell_test PRIVATE ostrik_ui_shell)
endif()

# The GTK form, when its libraries are there.
pkg_check_modules(OSTRIK_GTK_SHELL QUIET IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)
if(OSTRIK_GTK_SHELL_FOUND)
  target_sources(ostrik_ui PRIVATE shell/linux/gtk/gtk_shell.cpp)
  target_compile_definitions(ostrik_ui PRIVATE OSTRIK_UI_HAVE_GTK=1)
  target_link_libraries(ostrik_ui PRIVATE PkgConfig::OSTRIK_GTK_SHELL)
  # The indicator library marks itself deprecated in favour of one Debian does not ship yet.
  set_source_files_properties(shell/linux/gtk/gtk_shell.cpp PROPERTIES COMPILE_OPTIONS "-Wno-deprecated-declarations;-Wno-cpp")
  message(STATUS "ostrik_ui: the GTK shell is on")
else()
  message(STATUS "ostrik_ui: the GTK shell is off (GTK3, WebKitGTK 4.1 and libayatana-appindicator3 are needed; "
    "scripts/install-deps installs them); the headless shell stands in")
endif()

# The tests reach the program as a browser would: HTTP by cpp-httplib's client, the bridge by a
# small WebSocket client of their own.
pkg_check_modules(OSTRIK_UI_HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
foreach(test_target IN ITEMS ui_desktop_process_test ui_desktop_bridge_test ui_win_shell_test)
  if(TARGET ${test_target})
    target_compile_definitions(${test_target} PRIVATE
      OSTRIK_UI="$<TARGET_FILE:ostrik_ui>" OSTRIK_PIPE_SERVE="$<TARGET_FILE:ostrik-pipe-serve>")
    add_dependencies(${test_target} ostrik_ui ostrik-pipe-serve)
  endif()
endforeach()
if(TARGET ui_desktop_process_test AND OSTRIK_UI_HTTPLIB_FOUND)
  target_link_libraries(ui_desktop_process_test PRIVATE PkgConfig::OSTRIK_UI_HTTPLIB)
endif()

if(OSTRIK_GTK_SHELL_FOUND)
  add_test(NAME ui_gtk_shell_under_xvfb
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/gtk_shell_xvfb.sh $<TARGET_FILE:ostrik_ui> ${PROJECT_BINARY_DIR}/ui-screenshots)
  set_tests_properties(ui_gtk_shell_under_xvfb PROPERTIES LABELS ui RUN_SERIAL TRUE SKIP_RETURN_CODE 77 TIMEOUT 300)
  if(OSTRIK_ASAN)
    # The app indicator library, not built with the sanitizer, reads outside its memory in its own
    # fallback (no tray host on the test's bus) under the sanitizer's allocator: skipped there.
    set_tests_properties(ui_gtk_shell_under_xvfb PROPERTIES ENVIRONMENT "OSTRIK_UI_XVFB_SKIP=the sanitizer build")
  endif()
endif()
