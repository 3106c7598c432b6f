# tools/check_layers.cmake against small trees of src/ with the real layer table: each case
# is one file with one include line, and the check must pass or name the offending line.
#   cmake -DSOURCE_DIR=<project source> -DWORK_DIR=<scratch folder> -P layer_check_test.cmake
cmake_minimum_required(VERSION 3.25)
set(_check "${SOURCE_DIR}/tools/check_layers.cmake")
# name | file under src/ | its include line | "ok" or the text the failure must hold
set(_cases
    "web sees itself and base|web/app.cpp|#include \"web/window.h\"\n#include \"base/url.h\"\n#include <gtk/gtk.h>|ok"
    "web reaches auth|web/app.cpp|#include \"auth/url.h\"|src/web/app.cpp: #include \"auth/url.h\": web may include only web, base"
    "a facility reaches the app by angle brackets|facilities/tray.cpp|#  include <app/tray.h>|src/facilities/tray.cpp: #include \"app/tray.h\""
    "web reads the configuration|web/scheme.h|#include \"config/build_config.h\"|web may include only web, base"
    "web climbs out of its folder|web/app.cpp|#include \"../auth/url.h\"|src/web/app.cpp: #include \"../auth/url.h\" climbs out of its folder"
    "state reaches up to auth|state/app_state.h|#include \"auth/session_store.h\"|src/state/app_state.h: #include \"auth/session_store.h\": state may include only"
    "state reaches the web layer|state/desktop.h|#include \"web/window.h\"|src/state/desktop.h: #include \"web/window.h\": state may include only state, base, config"
    "auth reaches its sibling cloud|auth/sign_in.cpp|#include \"cloud/commands.h\"|auth may include only"
    "base reaches web|base/http_client.cpp|#include \"web/app.h\"|base may include only base"
    "cloud sees state and below|cloud/commands.cpp|#include \"state/app_state.h\"\n#include \"base/http_client.h\"\n#include \"config/build_config.h\"|ok"
    "app sees every layer|app/run.cpp|#include \"auth/sign_in.h\"\n#include \"cloud/commands.h\"\n#include \"web/app.h\"|ok"
    "a generated source of web is checked too|web/page_scripts.cpp.in|#include \"context/app_context.h\"|src/web/page_scripts.cpp.in"
    "web reaches up to the facilities|web/app.cpp|#include \"facilities/xdg.h\"|src/web/app.cpp: #include \"facilities/xdg.h\": web may include only web, base"
    "the facilities see web and base|facilities/tray.cpp|#include \"web/app.h\"\n#include \"base/files.h\"|ok"
    "the facilities read the configuration|facilities/updater.cpp|#include \"config/build_config.h\"|facilities may include only facilities, web, base"
    "web's own code sees its internals|web/app.cpp|#include \"web/detail/app_impl.h\"\n#include \"web/detail/page_module/link.h\"|ok"
    "a facility reaches web's internals|facilities/tray.cpp|#include \"web/detail/lifetime.h\"|src/facilities/tray.cpp: #include \"web/detail/lifetime.h\": web/detail/ is for web's own code"
    "the app reaches web's internals|app/run.cpp|#include \"web/app.h\"\n#include <web/detail/worker_pool.h>|src/app/run.cpp: #include \"web/detail/worker_pool.h\": web/detail/"
    "an include outside the layers is left alone|web/app.cpp|#include \"nlohmann/json.hpp\"\n#include \"support/web_eval.h\"|ok")

set(_failures 0)
set(_n 0)
foreach(_case ${_cases})
  string(REPLACE "|" ";" _fields "${_case}")
  list(GET _fields 0 _name)
  list(GET _fields 1 _file)
  list(GET _fields 2 _lines)
  list(GET _fields 3 _expect)
  math(EXPR _n "${_n} + 1")
  set(_tree "${WORK_DIR}/case${_n}/src")
  file(REMOVE_RECURSE "${WORK_DIR}/case${_n}")
  file(COPY "${SOURCE_DIR}/src/layers.cmake" DESTINATION "${_tree}")
  # Every layer has a folder, as in a full tree.
  foreach(_layer base web facilities context state auth cloud app)
    file(MAKE_DIRECTORY "${_tree}/${_layer}")
  endforeach()
  string(REPLACE "\\n" "\n" _lines "${_lines}")
  file(WRITE "${_tree}/${_file}" "// fixture\n${_lines}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSRC_DIR=${_tree} -P "${_check}"
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(_expect STREQUAL "ok")
    if(NOT _rc EQUAL 0)
      message(SEND_ERROR "${_name}: refused:\n${_out}")
      math(EXPR _failures "${_failures} + 1")
    endif()
  else()
    string(FIND "${_out}" "${_expect}" _at)
    if(_rc EQUAL 0 OR _at LESS 0)
      message(SEND_ERROR "${_name}: expected a failure holding\n  ${_expect}\ngot status ${_rc}:\n${_out}")
      math(EXPR _failures "${_failures} + 1")
    endif()
  endif()
endforeach()

# The project's own tree keeps the rule.
execute_process(COMMAND ${CMAKE_COMMAND} -DSRC_DIR=${SOURCE_DIR}/src -P "${_check}"
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(NOT _rc EQUAL 0)
  message(SEND_ERROR "src/ breaks the layer rule:\n${_out}")
  math(EXPR _failures "${_failures} + 1")
endif()
if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} layer check case(s) failed")
endif()
