# The site script (src/inject/quillmere.js) with its story-site settings filled in and the ZIP
# library appended at build time, so the page never fetches code.
set(YARL_ZIP_VERSION "2.24.0")
set(YARL_ZIP_PACKAGE "${PROJECT_SOURCE_DIR}/node_modules/@zip.js/zip.js")
# The library's browser build without web workers' own bundles and without WebAssembly: deflate
# runs on the engine's CompressionStream.
set(YARL_ZIP_BUILD "${YARL_ZIP_PACKAGE}/dist/zip-core.min.js")

if(NOT EXISTS "${YARL_ZIP_BUILD}" OR NOT EXISTS "${YARL_ZIP_PACKAGE}/package.json")
  message(FATAL_ERROR "The ZIP library for the site script is missing (${YARL_ZIP_BUILD}). "
                      "Run scripts/setup.sh (or `npm ci` in ${PROJECT_SOURCE_DIR}) first.")
endif()
file(READ "${YARL_ZIP_PACKAGE}/package.json" yarl_zip_package)
string(JSON yarl_zip_found GET "${yarl_zip_package}" version)
if(NOT yarl_zip_found STREQUAL YARL_ZIP_VERSION)
  message(FATAL_ERROR "node_modules holds @zip.js/zip.js ${yarl_zip_found}, the site script needs "
                      "${YARL_ZIP_VERSION}: run `npm ci`.")
endif()
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${PROJECT_SOURCE_DIR}/src/inject/quillmere.js" "${YARL_ZIP_BUILD}"
             "${YARL_ZIP_PACKAGE}/package.json")

# yarl_site_script(<out var> <story host> <story name> <file-name prefix>): writes the script for
# these settings into the build tree and answers its path.
function(yarl_site_script out host name prefix)
  if(NOT host MATCHES "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?(:[0-9]+)?$")
    message(FATAL_ERROR "Story host \"${host}\": give a lower-case host name without www.")
  endif()
  if(name STREQUAL "" OR name MATCHES "[\\\\'\"<>&\n\r]")
    message(FATAL_ERROR "Story name \"${name}\": give a plain name without quotes or markup.")
  endif()
  if(NOT prefix MATCHES "^[a-z0-9][a-z0-9._-]*$")
    message(FATAL_ERROR "Story file-name prefix \"${prefix}\": use lower-case letters and digits.")
  endif()
  file(READ "${PROJECT_SOURCE_DIR}/src/inject/quillmere.js" script)
  file(READ "${YARL_ZIP_BUILD}" zip)
  string(REPLACE "@YARL_STORY_HOST@" "${host}" script "${script}")
  string(REPLACE "@YARL_STORY_NAME@" "${name}" script "${script}")
  string(REPLACE "@YARL_STORY_PREFIX@" "${prefix}" script "${script}")
  string(FIND "${script}" "/* @ZIP_LIBRARY@ */" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "src/inject/quillmere.js lost its ZIP library marker")
  endif()
  string(REPLACE "/* @ZIP_LIBRARY@ */" "${zip}" script "${script}")
  string(MAKE_C_IDENTIFIER "${host}-${prefix}" stem)
  set(path "${CMAKE_BINARY_DIR}/site_script/${stem}.js")
  file(WRITE "${path}.new" "${script}")
  configure_file("${path}.new" "${path}" COPYONLY)
  file(REMOVE "${path}.new")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# yarl_use_site_script(<target> <story host> <story name> <file-name prefix>): the target carries
# the site script for these settings in place of the build's own.
function(yarl_use_site_script target host name prefix)
  yarl_site_script(path "${host}" "${name}" "${prefix}")
  yarl_embed(${target} site_script "${path}")
endfunction()
