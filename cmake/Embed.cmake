# Embeds the page, the skeleton and the QR-code script into the executable through
# the assembler's .incbin, so the files never pass through a generated C array.
set(WENDLOR_QRCODE_JS "/usr/share/javascript/qrcode-generator/qrcode.js" CACHE FILEPATH
    "QR Code Generator for JavaScript (Debian package node-qrcode-generator)")
if(NOT EXISTS ${WENDLOR_QRCODE_JS})
  message(FATAL_ERROR "Missing ${WENDLOR_QRCODE_JS}: apt-get install node-qrcode-generator")
endif()

set(EMBED_DIR ${CMAKE_BINARY_DIR}/embed)
file(MAKE_DIRECTORY ${EMBED_DIR})

# The panel page is assembled from its parts: the frame's head, every view, the frame's end.
file(GLOB WEB_PANEL_PARTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/panel/*)
list(SORT WEB_PANEL_PARTS)
file(GLOB WEB_PG_PARTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/pg/*)
list(SORT WEB_PG_PARTS)
string(REPLACE ";" "|" WEB_PANEL_LIST "${WEB_PANEL_PARTS}")
string(REPLACE ";" "|" WEB_PG_LIST "${WEB_PG_PARTS}")
add_custom_command(OUTPUT ${EMBED_DIR}/panel.html
  COMMAND ${CMAKE_COMMAND} -DOUT=${EMBED_DIR}/panel.html "-DPARTS=${WEB_PANEL_LIST}"
          -P ${CMAKE_SOURCE_DIR}/cmake/Concat.cmake
  DEPENDS ${WEB_PANEL_PARTS} ${CMAKE_SOURCE_DIR}/cmake/Concat.cmake VERBATIM)
add_custom_command(OUTPUT ${EMBED_DIR}/pg.html
  COMMAND ${CMAKE_COMMAND} -DOUT=${EMBED_DIR}/pg.html "-DPARTS=${WEB_PG_LIST}"
          -P ${CMAKE_SOURCE_DIR}/cmake/Concat.cmake
  DEPENDS ${WEB_PG_PARTS} ${CMAKE_SOURCE_DIR}/cmake/Concat.cmake VERBATIM)

file(GLOB_RECURSE SKEL_FILES CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/skel/htdocs
     ${CMAKE_SOURCE_DIR}/skel/htdocs/*)
list(SORT SKEL_FILES)

set(asm "")
set(cpp "#include \"core/embedded.h\"\n\nextern \"C\" {\n")
set(table "")
set(deps ${EMBED_DIR}/panel.html ${EMBED_DIR}/pg.html ${WENDLOR_QRCODE_JS})
function(embed_one sym path)
  set(asm "${asm}  .section .rodata\n  .global ${sym}_begin\n  .global ${sym}_end\n  .balign 16\n${sym}_begin:\n  .incbin \"${path}\"\n${sym}_end:\n  .byte 0\n" PARENT_SCOPE)
  set(cpp "${cpp}extern const char ${sym}_begin[];\nextern const char ${sym}_end[];\n" PARENT_SCOPE)
endfunction()
embed_one(wl_panel_html ${EMBED_DIR}/panel.html)
embed_one(wl_pg_html ${EMBED_DIR}/pg.html)
embed_one(wl_qrcode_js ${WENDLOR_QRCODE_JS})
embed_one(wl_sources_json ${CMAKE_SOURCE_DIR}/sources/sources.json)
list(APPEND deps ${CMAKE_SOURCE_DIR}/sources/sources.json)
set(i 0)
foreach(f ${SKEL_FILES})
  embed_one(wl_skel_${i} ${CMAKE_SOURCE_DIR}/skel/htdocs/${f})
  set(table "${table}    {\"${f}\", std::string_view(wl_skel_${i}_begin, wl_skel_${i}_end - wl_skel_${i}_begin)},\n")
  list(APPEND deps ${CMAKE_SOURCE_DIR}/skel/htdocs/${f})
  math(EXPR i "${i} + 1")
endforeach()
set(asm "${asm}  .section .note.GNU-stack,\"\",@progbits\n")
set(cpp "${cpp}}\n\nstd::string_view embeddedPanelPage() { return {wl_panel_html_begin, size_t(wl_panel_html_end - wl_panel_html_begin)}; }\n")
set(cpp "${cpp}std::string_view embeddedPGPage() { return {wl_pg_html_begin, size_t(wl_pg_html_end - wl_pg_html_begin)}; }\n")
set(cpp "${cpp}std::string_view embeddedQRCodeScript() { return {wl_qrcode_js_begin, size_t(wl_qrcode_js_end - wl_qrcode_js_begin)}; }\n")
set(cpp "${cpp}std::string_view embeddedSourcesManifest() { return {wl_sources_json_begin, size_t(wl_sources_json_end - wl_sources_json_begin)}; }\n")
set(cpp "${cpp}const std::vector<std::pair<std::string, std::string_view>>& embeddedSkeleton() {\n  static const std::vector<std::pair<std::string, std::string_view>> files = {\n${table}  };\n  return files;\n}\n")
file(CONFIGURE OUTPUT ${EMBED_DIR}/embed.S CONTENT "${asm}")
file(CONFIGURE OUTPUT ${EMBED_DIR}/embed.cpp CONTENT "${cpp}")
set_source_files_properties(${EMBED_DIR}/embed.S PROPERTIES OBJECT_DEPENDS "${deps}")
set(WENDLOR_EMBED_SOURCES ${EMBED_DIR}/embed.S ${EMBED_DIR}/embed.cpp)
