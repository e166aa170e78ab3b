# Installs the build into a fresh prefix and checks what a desktop needs: the program, its desktop
# entry (valid, naming the installed program, the icon and the windows' WM class), the icon in
# every size of the icon theme, and the licence notice of the zip.js library that it carries.
#   cmake -DBUILD_DIR=<build> -DPREFIX=<dir> -DAPP_ID=<id> -DPRODUCT=<name>
#         -DZIP_LICENSE=<zip.js LICENSE> -P install_check.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
set(entry "${PREFIX}/share/applications/${APP_ID}.desktop")
set(notices "${PREFIX}/share/doc/yarl-quillmere/THIRD-PARTY-NOTICES")
foreach(path "${PREFIX}/bin/yarl-quillmere" "${entry}" "${notices}")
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
# The icon in each size that desktops look for: a PNG of that size (the signature, then IHDR with
# width, height, 8-bit RGBA), that decodes, and compressed: well under its pixels' raw size.
foreach(size 16 22 24 32 48 64 128 256 512)
  set(icon "${PREFIX}/share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png")
  if(NOT EXISTS "${icon}")
    message(FATAL_ERROR "not installed: ${icon}")
  endif()
  # The size as IHDR holds it: four bytes, big-endian, in hexadecimal.
  math(EXPR hex_size "${size}" OUTPUT_FORMAT HEXADECIMAL)
  string(REGEX REPLACE "^0x" "" hex_size "${hex_size}")
  string(LENGTH "${hex_size}" digits)
  math(EXPR pad "8 - ${digits}")
  string(REPEAT "0" ${pad} zeros)
  set(dimension "${zeros}${hex_size}")
  file(READ "${icon}" head LIMIT 26 HEX)
  if(NOT head MATCHES "^89504e470d0a1a0a0000000d49484452${dimension}${dimension}0806$")
    message(FATAL_ERROR "${icon} is not a ${size} x ${size} RGBA PNG: ${head}")
  endif()
  execute_process(COMMAND identify -regard-warnings -format "%w %h" "${icon}" RESULT_VARIABLE rc
                  OUTPUT_VARIABLE decoded ERROR_VARIABLE decoded)
  if(NOT rc EQUAL 0 OR NOT decoded STREQUAL "${size} ${size}")
    message(FATAL_ERROR "${icon} does not decode as ${size} x ${size}: ${decoded}")
  endif()
  file(SIZE "${icon}" bytes)
  math(EXPR raw "${size} * ${size} * 4")
  math(EXPR limit "${raw} / 2")
  if(bytes GREATER_EQUAL limit)
    message(FATAL_ERROR "${icon} is not compressed: ${bytes} bytes for ${raw} bytes of pixels")
  endif()
endforeach()
# The notice names the library and reproduces its licence as the package carries it.
file(READ "${notices}" notice)
file(READ "${ZIP_LICENSE}" licence)
string(FIND "${notice}" "${licence}" at)
if(at EQUAL -1 OR NOT notice MATCHES "zip\\.js 2\\.24\\.0")
  message(FATAL_ERROR "${notices} lacks the zip.js 2.24.0 licence:\n${notice}")
endif()
