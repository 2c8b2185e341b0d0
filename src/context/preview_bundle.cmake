# The preview page's script: three.js with its glTF loader and orbit controls
# from node_modules and the viewer's own code (ui/preview/viewer), bundled by
# esbuild into one classic script. Built here, embedded, never committed.
set(YELT_PREVIEW_VIEWER_DIR ${PROJECT_SOURCE_DIR}/ui/preview/viewer)
set(YELT_PREVIEW_BUNDLE ${CMAKE_BINARY_DIR}/preview-bundle/preview.js)
set(yelt_esbuild ${YELT_NODE_MODULES}/esbuild/bin/esbuild)
if(NOT EXISTS ${yelt_esbuild})
  message(FATAL_ERROR "esbuild is missing from ${YELT_NODE_MODULES}: run scripts/install-deps (it runs npm ci)")
endif()
file(GLOB yelt_preview_viewer_sources CONFIGURE_DEPENDS ${YELT_PREVIEW_VIEWER_DIR}/*.mjs)
add_custom_command(
  OUTPUT ${YELT_PREVIEW_BUNDLE}
  COMMAND ${CMAKE_COMMAND} -E env NODE_PATH=${YELT_NODE_MODULES} ${yelt_esbuild} ${YELT_PREVIEW_VIEWER_DIR}/main.mjs --bundle --format=iife --minify --log-level=warning
          --outfile=${YELT_PREVIEW_BUNDLE}
  DEPENDS ${yelt_preview_viewer_sources} ${PROJECT_SOURCE_DIR}/package-lock.json
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "Bundling the preview viewer"
  VERBATIM)
