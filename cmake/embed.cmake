# Embeds files into the binary at build time.
#
#   tessary_embed(<target> <function> <header> <files...>)
#
# generates a source, added to <target>, that defines
#   const std::vector<tessary::core::EmbeddedFile>& tessary::embedded::<function>();
# holding every file's name (without directory) and bytes, ordered by name.
# <header> (relative to src/) declares that function for its users; the
# generated source includes it, so the compiler checks the two agree.
# Editing a file regenerates the source on the next build.

set(TESSARY_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_generate.cmake)

function(tessary_embed target function header)
  set(files ${ARGN})
  list(SORT files)
  set(output ${CMAKE_BINARY_DIR}/embedded/${function}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DFUNCTION=${function} -DHEADER=${header} "-DFILES=${files}"
            -P ${TESSARY_EMBED_SCRIPT}
    DEPENDS ${files} ${TESSARY_EMBED_SCRIPT}
    COMMENT "Embedding ${function}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  set_source_files_properties(${output} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()
