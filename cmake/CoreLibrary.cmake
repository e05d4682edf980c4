# The product: one static library per module, each declaring the modules it may use, so an
# include that climbs a layer does not compile. Shared by the main build, the fuzzing build and
# the benchmarks, so all of them compile exactly the same product code.
#
# Layers, from the ground up (a module uses only modules below it; each declares the ones it
# includes, and gets what those declare in turn):
#   common < platform < language < config < i18n < formats < render < server < web, setup, discovery < app
# language holds the language codes, which the configuration needs; i18n (text tables,
# language files, log translation) reads the configuration.
#
# A module's headers are found only through its own staging folder (a link to its source
# folder under the build folder), which its users inherit; there is no include path to src/
# as a whole. sg_core_library(NAME ROOT) makes NAME_<module> for each module and NAME, an
# interface library of the whole product. SG_PRODUCT_COMPILE_OPTIONS, when set, is added to
# every module (the fuzzing build's coverage flags).

# The staging folder of a module: a link to each source folder it offers, laid out as src/ is.
function(sg_stage_headers target root)
  set(stage ${CMAKE_BINARY_DIR}/layers/${target})
  file(REMOVE_RECURSE ${stage})
  file(MAKE_DIRECTORY ${stage})
  foreach(folder IN LISTS ARGN)
    file(CREATE_LINK ${root}/src/${folder} ${stage}/${folder} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${stage})
endfunction()

# One module: its sources (globs under src/), the folders it offers, and the
# modules it uses directly.
function(sg_module name module)
  cmake_parse_arguments(M "" "ROOT" "SOURCES;EXCLUDE;OFFERS;USES" ${ARGN})
  set(sources)
  foreach(pattern IN LISTS M_SOURCES)
    file(GLOB found CONFIGURE_DEPENDS ${M_ROOT}/src/${pattern})
    list(APPEND sources ${found})
  endforeach()
  foreach(pattern IN LISTS M_EXCLUDE)
    list(REMOVE_ITEM sources ${M_ROOT}/src/${pattern})
  endforeach()
  set(target ${name}_${module})
  add_library(${target} STATIC ${sources})
  # Archiving needs no other library built first, so modules compile side by side.
  set_target_properties(${target} PROPERTIES OPTIMIZE_DEPENDENCIES ON)
  sg_stage_headers(${target} ${M_ROOT} ${M_OFFERS})
  foreach(used IN LISTS M_USES)
    target_link_libraries(${target} PUBLIC ${name}_${used})
  endforeach()
  if(SG_PRODUCT_COMPILE_OPTIONS)
    target_compile_options(${target} PRIVATE ${SG_PRODUCT_COMPILE_OPTIONS})
  endif()
endfunction()

function(sg_core_library name root)
  if(WIN32)
    set(os win32)
  else()
    set(os posix)
  endif()
  find_package(Threads REQUIRED)
  if(WIN32)
    set(ZLIB_USE_STATIC_LIBS ON)  # linked into the exe
  endif()
  find_package(ZLIB REQUIRED)

  sg_module(${name} common ROOT ${root} SOURCES common/*.cpp OFFERS common)

  sg_module(${name} platform ROOT ${root} SOURCES platform/*.cpp platform/${os}/*.cpp
            OFFERS platform USES common)
  target_link_libraries(${name}_platform PUBLIC Threads::Threads)
  if(WIN32)
    target_link_libraries(${name}_platform PUBLIC ws2_32 iphlpapi winspool ole32 oleaut32 uuid shell32 advapi32
                                                  gdi32 user32 comctl32)
  else()
    find_package(ICU REQUIRED COMPONENTS uc i18n)
    target_link_libraries(${name}_platform PUBLIC ICU::i18n ICU::uc)
    find_package(Cups)
    if(CUPS_FOUND)
      target_compile_definitions(${name}_platform PUBLIC SPOOLGATE_HAVE_CUPS=1)
      target_link_libraries(${name}_platform PUBLIC Cups::Cups)
    endif()
  endif()

  sg_module(${name} language ROOT ${root} SOURCES language/*.cpp OFFERS language USES platform)

  sg_module(${name} config ROOT ${root} SOURCES config/*.cpp OFFERS config USES language platform)

  sg_module(${name} i18n ROOT ${root} SOURCES i18n/*.cpp OFFERS i18n USES config)

  sg_module(${name} formats ROOT ${root} SOURCES formats/*.cpp OFFERS formats USES common)
  target_link_libraries(${name}_formats PRIVATE ZLIB::ZLIB)  # PNG data sizing

  sg_module(${name} render ROOT ${root}
            SOURCES render/*.cpp render/backend/*.cpp render/backend/${os}/*.cpp
            OFFERS render USES formats platform)
  if(NOT WIN32)
    # The page printer: PDF by cairo, text by Pango on fontconfig, pictures by stb_image and
    # libtiff; PDF rasterisation by Poppler's core library.
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(SG_PAGES REQUIRED IMPORTED_TARGET cairo pangocairo fontconfig stb libtiff-4)
    pkg_check_modules(SG_POPPLER REQUIRED IMPORTED_TARGET poppler)
    target_link_libraries(${name}_render PUBLIC PkgConfig::SG_PAGES PkgConfig::SG_POPPLER)
    target_link_libraries(${name}_render PRIVATE ZLIB::ZLIB)  # raster pages compressed where they are rendered
    # The page printer's leak-checker suppression (fontconfig's start-up) reaches every
    # sanitized program that links render, whether or not it prints pages.
    if(SPOOLGATE_SANITIZE)
      target_link_options(${name}_render INTERFACE "LINKER:--undefined=__lsan_default_suppressions")
    endif()
  endif()

  sg_module(${name} server ROOT ${root} SOURCES server/*.cpp OFFERS server USES render config)

  sg_module(${name} web ROOT ${root} SOURCES web/*.cpp OFFERS web USES server i18n)
  target_link_libraries(${name}_web PRIVATE ZLIB::ZLIB)  # the printer icons' PNG data

  sg_module(${name} setup ROOT ${root} SOURCES setup/*.cpp OFFERS setup USES server i18n)
  target_link_libraries(${name}_setup PRIVATE ZLIB::ZLIB)  # deflate for the driver packages

  sg_module(${name} discovery ROOT ${root} SOURCES discovery/*.cpp OFFERS discovery USES server)

  # The program entry is the exe alone; the rest of app/ is a library so tests link it.
  sg_module(${name} app ROOT ${root} SOURCES app/*.cpp app/${os}/*.cpp EXCLUDE app/main.cpp
            OFFERS app USES discovery setup web)

  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${name}_app)
endfunction()
