# The pages' scripts, bundled by esbuild from their ES modules into classic
# scripts: three.js with its glTF loader and orbit controls comes from
# node_modules for the preview; the workbench and its desktop adapter are
# the page's own modules (ui/workbench, ui/adapter, ui/shared). Built here,
# embedded, never committed.
set(yelt_esbuild ${YELT_NODE_MODULES}/esbuild/bin/esbuild)
if(NOT EXISTS ${yelt_esbuild})
  message(FATAL_ERROR "esbuild is missing from ${YELT_NODE_MODULES}: run scripts/install-deps (it runs npm ci)")
endif()
set(YELT_PAGE_BUNDLE_DIR ${CMAKE_BINARY_DIR}/page-bundles)
file(GLOB_RECURSE yelt_page_module_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ui/*.mjs)

# yelt_page_bundle(<entry module> <bundle file name> <variable for its path> [<esbuild option>...])
function(yelt_page_bundle entry name out_var)
  set(bundle ${YELT_PAGE_BUNDLE_DIR}/${name})
  add_custom_command(
    OUTPUT ${bundle}
    COMMAND ${CMAKE_COMMAND} -E env NODE_PATH=${YELT_NODE_MODULES} ${yelt_esbuild} ${PROJECT_SOURCE_DIR}/${entry} --bundle --format=iife --minify ${ARGN} --log-level=warning
            --outfile=${bundle}
    DEPENDS ${yelt_page_module_sources} ${PROJECT_SOURCE_DIR}/package-lock.json
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Bundling ${entry}"
    VERBATIM)
  set(${out_var} ${bundle} PARENT_SCOPE)
endfunction()

# The preview keeps no names: three.js's decoders start their workers from
# their functions' source text, where a kept name's call to a helper of the
# bundle would fail.
yelt_page_bundle(ui/preview/viewer/main.mjs preview.js YELT_PREVIEW_BUNDLE)
yelt_page_bundle(ui/workbench/main.mjs workbench.js YELT_WORKBENCH_BUNDLE --keep-names)
yelt_page_bundle(ui/adapter/main.mjs desktop-adapter.js YELT_ADAPTER_BUNDLE --keep-names)
