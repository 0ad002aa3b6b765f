# Embeds files in a target: cvn_embed(target NAME fn ROOT dir FILES rel... | GLOB [DEPENDS ...]).
# Generates a source file that defines `std::span<const cvn::kit::EmbeddedFile> fn()` in
# namespace cvn::embedded, with each file's path relative to ROOT and prefixed with "/". The bytes
# are pulled in with the assembler's .incbin, so large bundles cost nothing at configure time.


function(cvn_embed target)
  cmake_parse_arguments(A "GLOB" "NAME;ROOT" "FILES;DEPENDS" ${ARGN})
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EmbedGenerate.cmake)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embed_${A_NAME})
  set(cpp ${out_dir}/${A_NAME}.cpp)
  set(deps ${A_DEPENDS})
  foreach(f ${A_FILES})
    list(APPEND deps ${A_ROOT}/${f})
  endforeach()
  add_custom_command(
    OUTPUT ${cpp}
    COMMAND ${CMAKE_COMMAND} -DNAME=${A_NAME} -DROOT=${A_ROOT} "-DFILES=${A_FILES}"
            -DGLOB=${A_GLOB} -DOUT_CPP=${cpp} -P ${script}
    DEPENDS ${deps} ${script}
    COMMENT "Embedding ${A_NAME}"
    VERBATIM)
  target_sources(${target} PRIVATE ${cpp})
endfunction()
