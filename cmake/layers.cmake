# One static library per source folder ("layer"), linking only the layers
# below it:
#
#   tessary_layer(<folder> [DEPS <lower folders>...] [LIBS <external targets>...]
#                 [PCH <header>])
#
# builds src/<folder>/*.cpp into tessary_<folder> and records the direct
# dependencies in <build>/layers.txt, which scripts/check_layers.sh holds the
# includes of src/ against.

set(TESSARY_LAYERS_FILE ${CMAKE_BINARY_DIR}/layers.txt)
file(WRITE ${TESSARY_LAYERS_FILE} "")

function(tessary_layer folder)
  cmake_parse_arguments(LAYER "" "PCH" "DEPS;LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
  set(target tessary_${folder})
  add_library(${target} STATIC ${sources})
  set(deps)
  foreach(dep ${LAYER_DEPS})
    list(APPEND deps tessary_${dep})
  endforeach()
  target_link_libraries(${target} PUBLIC ${deps} ${LAYER_LIBS})
  target_compile_options(${target} PRIVATE ${TESSARY_SOURCE_WARNINGS})
  if(LAYER_PCH)
    target_precompile_headers(${target} PRIVATE ${LAYER_PCH})
  else()
    target_precompile_headers(${target} REUSE_FROM tessary_core)
  endif()
  string(JOIN " " dep_list ${LAYER_DEPS})
  file(APPEND ${TESSARY_LAYERS_FILE} "${folder}: ${dep_list}\n")
endfunction()
