# The check that the layers hold: for each module, one probe source that includes a header of
# a module it may use (must compile) and one that includes a header of a module above it
# (must not). The probes are targets outside `all`; tests/layers/check_layers.cmake builds them.
# Each row: module, an allowed header, a header from above.
set(SG_LAYER_PROBES
  "common|common/text.h|platform/fs.h"
  "platform|common/text.h|config/app_config.h"
  "language|platform/locale.h|config/app_config.h"
  "config|language/language.h|i18n/text_catalog.h"
  "i18n|config/app_config.h|formats/payload.h"
  "formats|common/text.h|render/raster_budget.h"
  "render|formats/payload.h|server/server_context.h"
  "server|render/raster_budget.h|web/http.h"
  "web|server/server_context.h|setup/installer_script.h"
  "setup|server/server_context.h|web/http.h"
  "discovery|server/network_identity.h|app/print_server.h"
)
set(SG_LAYER_PROBE_TARGETS)
set(row_number 0)
foreach(row IN LISTS SG_LAYER_PROBES)
  math(EXPR row_number "${row_number} + 1")
  string(REPLACE "|" ";" parts "${row}")
  list(GET parts 0 module)
  list(GET parts 1 allowed)
  list(GET parts 2 climbing)
  foreach(kind allowed climbing)
    set(probe ${row_number}_${module}_${kind})
    set(file ${CMAKE_BINARY_DIR}/layer_probes/${probe}.cpp)
    file(WRITE ${file} "// Probe: may the ${module} module include this header?\n#include \"${${kind}}\"\n")
    add_library(layer_probe_${probe} OBJECT EXCLUDE_FROM_ALL ${file})
    target_link_libraries(layer_probe_${probe} PRIVATE sgcore_${module})
    list(APPEND SG_LAYER_PROBE_TARGETS "${probe}|${module}|${kind}|${${kind}}")
  endforeach()
endforeach()
string(REPLACE ";" "," SG_LAYER_PROBE_LIST "${SG_LAYER_PROBE_TARGETS}")
add_test(NAME build_layers
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} "-DPROBES=${SG_LAYER_PROBE_LIST}"
                 -P ${CMAKE_SOURCE_DIR}/tests/layers/check_layers.cmake)
set_tests_properties(build_layers PROPERTIES LABELS "native;unit" TIMEOUT 600)
