# Installs the build into a fresh prefix and checks what a desktop needs: the program, its desktop
# entry (valid, naming the installed program, the icon and the windows' WM class) and the icon.
#   cmake -DBUILD_DIR=<build> -DPREFIX=<dir> -DAPP_ID=<id> -DPRODUCT=<name> -P install_check.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
set(entry "${PREFIX}/share/applications/${APP_ID}.desktop")
set(icon "${PREFIX}/share/icons/hicolor/512x512/apps/${APP_ID}.png")
foreach(path "${PREFIX}/bin/yarl-quillmere" "${entry}" "${icon}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
execute_process(COMMAND desktop-file-validate "${entry}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR out MATCHES "error")
  message(FATAL_ERROR "desktop-file-validate: ${out}")
endif()
file(STRINGS "${entry}" lines)
foreach(expected "Name=${PRODUCT}" "Exec=${PREFIX}/bin/yarl-quillmere" "Icon=${APP_ID}"
        "StartupWMClass=${PRODUCT}" "Type=Application")
  list(FIND lines "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the desktop entry lacks ${expected}:\n${lines}")
  endif()
endforeach()
# A 512 x 512 PNG: the signature, then IHDR with width and height.
file(READ "${icon}" head LIMIT 24 HEX)
if(NOT head MATCHES "^89504e470d0a1a0a0000000d4948445200000200" OR NOT head MATCHES "00000200$")
  message(FATAL_ERROR "the icon is not a 512 x 512 PNG: ${head}")
endif()
